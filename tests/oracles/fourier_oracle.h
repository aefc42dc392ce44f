// A plain transcription of four1, kept as the reference that any faster four1 must equal bit
// for bit: the same bit reversal, the same butterfly order, the same roundings. It refuses no
// length; pass powers of two only.
#pragma once

void four1Oracle(float* data, unsigned long N, int s);
