// corvida ctrl: the controls of a configuration file.
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "commands.h"
#include "common.h"
#include "config_file.h"
#include "corvida/bringup.h"

namespace corvida_tool {

static const char kCtrlUsage[] = "usage: corvida ctrl list FILE\n"
                                 "       corvida ctrl set [--board INDEX] [--init] FILE NAME=VALUE...\n"
                                 "\n"
                                 "list   prints the controls of a configuration file: function name, display\n"
                                 "       name, limits, step and default.\n"
                                 "set    opens a board with the file's camera parameters, registers the\n"
                                 "       file's controls and sets each NAME to VALUE in order. NAME is a\n"
                                 "       control's FUNC_NAME or, ignoring case, its CTRL_NAME. Values outside\n"
                                 "       the control's limits are clamped to them; each line printed shows\n"
                                 "       the value applied.\n"
                                 "\n"
                                 "  -d, --board INDEX   board index as 'corvida list' shows it (default: first)\n"
                                 "  --init              send the file's board and register items first\n";

static int listControls(const CameraConfig& config)
{
    if (config.control_count == 0) {
        std::printf("no controls\n");
        return kExitOk;
    }
    // The widths here must match those of the rows below. They are minimums, so a longer name
    // shifts its row to the right and is not cut.
    std::printf("%-20s  %-20s  %12s  %12s  %6s  %12s\n", "FUNC_NAME", "CTRL_NAME", "MIN", "MAX", "STEP", "DEFAULT");
    for (uint32_t i = 0; i < config.control_count; ++i) {
        const Control& c = config.controls[i];
        std::printf("%-20s  %-20s  %12lld  %12lld  %6d  %12lld\n", printable(c.func_name).c_str(),
                    printable(c.ctrl_name).c_str(), static_cast<long long>(c.min_value),
                    static_cast<long long>(c.max_value), static_cast<int>(c.step), static_cast<long long>(c.def_value));
    }
    return kExitOk;
}

// Goes from cheap checks to costly ones: options, arguments, the file, the control names, and the
// board last. Each stage returns its own exit code, so a mistyped command or an unknown control
// name ends before a board is opened.
int runCtrl(int argc, char** argv)
{
    static const option options[] = {{"board", required_argument, nullptr, 'd'},
                                     {"init", no_argument, nullptr, 'i'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    BoardChoice board;
    bool init = false;
    resetOptions();
    // The leading colon keeps getopt_long from printing and makes it return ':' for a missing
    // argument, which leaves the wording to optionError. There is no short 'i' in the string, so
    // --init works in its long form only.
    for (int c; (c = getopt_long(argc, argv, ":d:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'd':
            if (!parseBoardIndex(optarg, board, kCtrlUsage)) {
                return kExitUsage;
            }
            break;
        case 'i':
            init = true;
            break;
        case 'h':
            std::fputs(kCtrlUsage, stdout);
            return kExitOk;
        default:
            return optionError(kCtrlUsage, c, argv);
        }
    }
    if (optind >= argc) {
        return usageError(kCtrlUsage, "ctrl needs an action: list or set");
    }
    // The options are done, and optind stands at the first other argument. Action, file and
    // settings are taken from here in that order.
    std::string action = argv[optind++];
    if (action != "list" && action != "set") {
        return usageError(kCtrlUsage, "unknown ctrl action '%s' (expected list or set)", printable(action).c_str());
    }
    if (optind >= argc) {
        return usageError(kCtrlUsage, "ctrl %s needs a configuration file", action.c_str());
    }
    std::string path = argv[optind++];
    std::vector<ControlSetting> settings;
    // Settings are parsed for list as well: a stray word is refused here as malformed, and a
    // proper NAME=VALUE by the check after the loop.
    for (; optind < argc; ++optind) {
        ControlSetting setting;
        std::string problem;
        if (!parseControlSetting(argv[optind], setting, problem)) {
            return usageError(kCtrlUsage, "%s", problem.c_str());
        }
        settings.push_back(setting);
    }
    if (action == "list" && !settings.empty()) {
        return usageError(kCtrlUsage, "ctrl list takes only a configuration file");
    }
    if (action == "set" && settings.empty()) {
        return usageError(kCtrlUsage, "ctrl set needs at least one NAME=VALUE");
    }

    LoadedConfig config;
    // A syntax error stops both actions, even though config then holds the lines that could be
    // read. The test relies on kExitOk being 0.
    if (int code = loadConfigOrReport(path, config)) {
        return code;
    }
    if (action == "list") {
        return listControls(config.data);
    }
    // Check the names before touching the board.
    if (int code = checkControlNames(config.data, settings)) {
        return code;
    }
    Camera camera;
    uint32_t failed_controls = 0;
    // Without --init the flag leaves the file's board and register items unsent, so the controls
    // act on the board as it is already set up.
    if (int code = camera.openConfig(path, board, init ? 0u : CORVIDA_BRINGUP_SKIP_ITEMS, failed_controls)) {
        return code;
    }
    // Verbose, so each value applied is printed. The first failure decides the exit code, and the
    // controls set before it are not put back.
    return applyControlSettings(camera.handle(), settings, true);
}

} // namespace corvida_tool
