// Random numbers: a uniform generator on (0, 1) (a multiplicative congruential generator
// modulo 2^31 - 1 with multiplier 16807, through a 32-entry shuffle table) and a standard
// normal generator built on it that yields deviates in pairs. The caller owns the seed; the
// table and the saved deviate are static, one stream per process, and not guarded: the two
// routines must not run on two threads at once.
#pragma once

// The next uniform deviate in (0, 1): never 0, at most 0.99999988f. A seed <= 0, and the very
// first call whatever the seed, (re)starts the stream from -seed, or from 1 when -seed < 1;
// afterwards pass back the value left in *seed unchanged.
float ran1(long* idum);

// The next standard normal deviate, drawn through ran1 with the same seed. Every other call
// returns the partner saved by the call before, without drawing. Restarting ran1 does not clear
// a saved partner, so the first call after a restart may return one from the earlier stream.
float gasdev(long* idum);
