// capture_json.h - the parsed capture as JSON, the form that --json writes
// and the HTML page embeds (its schema is in docs/json.md).
#ifndef KORVANE_REPORT_CAPTURE_JSON_H
#define KORVANE_REPORT_CAPTURE_JSON_H

#include <string>

#include "report/capture.h"

namespace korvane::report {

// Compact JSON, one log entry or snapshot to a line. Text that is not valid
// UTF-8 (file names, log lines, labels, the source) has each invalid byte
// replaced by U+FFFD; NaN and infinite ratios are written as null.
std::string CaptureToJson(const Capture& capture);

}  // namespace korvane::report

#endif
