/*
 * Parses the command line against the fixed table kOptions, as the header describes.
 * parseCommandLine walks the arguments and looks each name up in the table. A text option's value
 * is stored through set, and the boolean option writes the window field. Help or an error ends the
 * walk at once with an exit status and a message built by usage from the same table.
 */
#include "shell/options.h"

#include "sync/log.h"

#include <fmt/format.h>

namespace qm {

namespace {

// One table entry serves both the name lookup and the usage line; flag picks boolean handling,
// which always writes opts.window.
struct OptionDef {
    const char* name;
    const char* help;
    bool flag;  // a boolean option
};

// In the order the usage lists them (by name).
const OptionDef kOptions[] = {
    {"config", "data directory (default: the per-user config folder)", false},
    {"name", "override this machine's name", false},
    {"render", "render the window to this PNG and exit (design tool)", false},
    {"window", "open the window at start", true},
};

std::string usage(const std::string& program) {
    std::string u = fmt::format("Usage of {}:\n", program);
    for (const auto& o : kOptions)
        u += fmt::format("  -{}{}\n    \t{}\n", o.name, o.flag ? "" : " string", o.help);
    return u;
}

// strconv.ParseBool.
bool parseBool(const std::string& v, bool& out) {
    // Only these twelve spellings parse; any other text, such as "yes" or an empty value, fails
    // and leaves out unchanged.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return out = true, true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return out = false, true;
    return false;
}

void set(Options& o, const std::string& name, std::string value) {
    if (name == "config") o.config = std::move(value);
    else if (name == "name") o.name = std::move(value);
    else if (name == "render") o.render = std::move(value);
}

}  // namespace

CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args) {
    CommandLine cl;
    // Status 2 marks an error, and the message puts the error before the usage text.
    auto bad = [&](const std::string& err) {
        cl.exitStatus = 2;
        cl.message = err + "\n" + usage(program);
        return cl;
    };
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // A lone "-" or any argument not starting with "-" ends parsing, and the rest is left
        // alone.
        if (a.size() < 2 || a[0] != '-') break;
        size_t dashes = 1;
        if (a[1] == '-') {
            dashes = 2;
            if (a.size() == 2) break;  // "--" ends the options
        }
        std::string name = a.substr(dashes);
        // For example "---x" leaves "-x" and "-=v" leaves "=v", and both are refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
        std::string value;
        bool hasValue = false;
        // The split is at the first "=", so "-name=a=b" gives the value "a=b", and "-config="
        // gives an empty value that still counts as given.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const OptionDef* def = nullptr;
        for (const auto& o : kOptions)
            if (name == o.name) def = &o;
        if (!def) {
            // The table is searched first, so help is answered only for names it does not define.
            if (name == "h" || name == "help") {
                cl.exitStatus = 0;
                cl.message = usage(program);
                return cl;
            }
            return bad("flag provided but not defined: -" + name);
        }
        if (def->flag) {
            bool v = true;
            // A bare flag sets true; "-window=false" sets false.
            if (hasValue && !parseBool(value, v))
                return bad(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
            cl.opts.window = v;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
            // The next argument is taken even when it starts with "-": "-name -window" sets the
            // name to "-window".
            value = args[++i];
        }
        set(cl.opts, name, std::move(value));
    }
    return cl;
}

}  // namespace qm
