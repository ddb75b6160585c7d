#include "shell/dialog.h"

#include "sync/spawn.h"

#include <vector>

namespace qm {

namespace {

// zenity ends its answer with one line feed.
std::string firstLine(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Runs zenity with the kind's option, the title and the rest of args. Every
// value travels inside its own "--option=value" argument, so nothing in a
// text can be taken for an option.
ProgramResult zenity(const char* kind, const std::string& title, std::vector<std::string> rest) {
    std::vector<std::string> argv = {"zenity", kind, "--title=" + title};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return runProgram(argv);
}

}  // namespace

void showInfo(const std::string& title, const std::string& text) {
    zenity("--info", title, {"--no-markup", "--text=" + text});
}

void showErrorDialog(const std::string& title, const std::string& text) {
    zenity("--error", title, {"--no-markup", "--text=" + text});
}

Answer ask(const std::string& title, const std::string& text, const std::string& ok,
           const std::string& extra, const std::string& cancel, Icon icon) {
    std::vector<std::string> args = {"--no-markup", "--text=" + text, "--ok-label=" + ok,
                                     "--cancel-label=" + cancel};
    if (!extra.empty()) args.push_back("--extra-button=" + extra);
    // zenity shows its question mark unless told otherwise; an empty icon
    // name shows none.
    switch (icon) {
    case Icon::None: args.push_back("--icon-name="); break;
    case Icon::Warning: args.push_back("--icon-name=dialog-warning"); break;
    case Icon::Question: args.push_back("--icon-name=dialog-question"); break;
    }
    ProgramResult r = zenity("--question", title, std::move(args));
    if (r.status == 0) return Answer::OK;
    // The extra button ends the dialog with status 1 and prints its label;
    // cancel gives status 1 with nothing printed.
    if (r.status == 1 && !extra.empty() && firstLine(r.out) == extra) return Answer::Extra;
    return Answer::Cancel;
}

std::optional<std::string> askText(const std::string& title, const std::string& text,
                                   const std::string& preset, const std::string& ok, bool hidden) {
    std::vector<std::string> args = {"--no-markup", "--text=" + text, "--entry-text=" + preset,
                                     "--ok-label=" + ok};
    if (hidden) args.push_back("--hide-text");
    ProgramResult r = zenity("--entry", title, std::move(args));
    if (r.status != 0) return std::nullopt;
    return firstLine(std::move(r.out));
}

std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) {
    ProgramResult r = zenity("--file-selection", title, {"--directory", "--filename=" + start});
    if (r.status != 0) return std::nullopt;
    std::string path = firstLine(std::move(r.out));
    if (path.empty()) return std::nullopt;
    return path;
}

}  // namespace qm
