// The one process-wide log. Every line goes to standard error and, once the
// shell has opened it, to the log file, prefixed with the local date and time
// ("2006/01/02 15:04:05 "). Lines about one folder start with its label in
// square brackets.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace qm {

// Writes one line (without its newline) to the log.
void logLine(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Where finished lines (prefix and newline included) go besides standard
// error; the shell installs the log file here. Empty: standard error only.
void setLogSink(std::function<void(std::string_view)> sink);

// Text in double quotes with Go's %q escaping: \" \\ \a \b \f \n \r \t \v,
// other control characters and invalid UTF-8 bytes as \xHH, non-printable
// runes as \uHHHH or \UHHHHHHHH, everything else as it stands.
std::string quote(std::string_view s);

// s escaped as quote() does it, but without the quotes around it and with
// double quotes left as they are: for text that comes from elsewhere (a
// peer's paths and refusals, folder labels, error texts holding either)
// inside a log line, which it can then never break or forge.
std::string escapeText(std::string_view s);

}  // namespace qm
