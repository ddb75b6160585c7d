// Native dialogs, each shown by the zenity program as a child process. Every
// call blocks only its caller until the dialog closes; several may be open at
// once. Texts, titles and labels are shown literally (never as markup).
#pragma once

#include <optional>
#include <string>

namespace qm {

enum class Answer {
    OK,      // the OK button
    Extra,   // the extra button
    Cancel,  // cancel, Escape, a closed window, or a dialog that failed to open
};

enum class Icon { None, Warning, Question };

void showInfo(const std::string& title, const std::string& text);
void showErrorDialog(const std::string& title, const std::string& text);

// A question with an OK button, an optional extra button (none when extra is
// empty) and a cancel button.
Answer ask(const std::string& title, const std::string& text, const std::string& ok,
           const std::string& extra, const std::string& cancel, Icon icon);

// A one-line entry filled with preset; the text typed, or nothing when
// cancelled. hidden masks what is typed (and the preset).
std::optional<std::string> askText(const std::string& title, const std::string& text,
                                   const std::string& preset, const std::string& ok, bool hidden);

// A folder chooser opening at start; the chosen folder, or nothing when
// cancelled or when the chooser returned no path.
std::optional<std::string> chooseFolder(const std::string& title, const std::string& start);

}  // namespace qm
