// Stimulation protocols for event-related averaging: the plug-in asks for a protocol "in volume
// resolution", so every event becomes the volume at which its trial starts, counted from 1.
//
// Two formats are read:
// - a BIDS events file (tab-separated, a header line naming the columns `onset` and `duration`
//   and optionally `trial_type`; "n/a" allowed). Onsets are in seconds; the start volume is
//   round(onset / TR) + 1, halves rounded up, so an onset at 0 s is volume 1. Conditions are the
//   `trial_type` values in order of first appearance; without that column every event belongs
//   to one condition, "events". A row whose onset or trial_type is "n/a" is skipped.
// - the host's own protocol text, in volumes: one condition per line, "NAME: V1 V2 ...", start
//   volumes separated by blanks or commas; blank lines and lines starting with '#' are ignored;
//   a name that appears again adds its volumes to the same condition.
// In both, each condition's start volumes are sorted in ascending order, and a start volume
// outside 1..nrOfVolumes is dropped (its trial would lie outside the run); every skipped row and
// dropped event is reported in `notes`, one line each, for the host to show as a warning.
//
// Onsets and durations are decimal numbers: an optional sign, digits with an optional decimal
// point, an optional exponent ("1.5", "-.5", "2e1"), or "n/a". Anything else ("0x10", "inf",
// "nan", "1e", " 1") is the row's error. Start volumes of a protocol text are whole decimal
// numbers.
//
// An events file is read by readTextTable (text_table.h), a protocol text by readTextLines
// (input_file.h); both as a regular file within its size
// and line bounds, a UTF-8 byte-order mark skipped, "\n", "\r\n" and a lone "\r" as line ends.
// Each reader fills `protocol.conditions` and returns true, or returns false with `reason` one
// line naming the file and the problem (unreadable file, missing column, a value that is not a
// number, no event at all); a cell a message quotes is cut to about 80 bytes (quotedCell).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host_state.h"

namespace mzhost {

bool readEventsTsv(const std::string& path, double trSeconds, int nrOfVolumes,
                   ProtocolDocument& protocol, std::vector<std::string>& notes,
                   std::string& reason);

bool readProtocolText(const std::string& path, int nrOfVolumes, ProtocolDocument& protocol,
                      std::vector<std::string>& notes, std::string& reason);

// Whether `path` is to be read as an events file: its name ends in ".tsv", or its first
// non-blank line has a tab-separated column "onset". Otherwise it is a protocol text.
bool looksLikeEventsTsv(const std::string& path);

// The start volume of an onset in seconds: round(onset / TR) + 1 with halves rounded up.
long long startVolumeOfOnset(double onsetSeconds, double trSeconds);

// The 1-based number of the condition `choice` names: a condition's exact name first, else a
// decimal number (returned as given, even out of range, for the dialog to clamp). Nothing when
// it is neither.
std::optional<int> conditionNumber(const ProtocolDocument& protocol, const std::string& choice);

}  // namespace mzhost
