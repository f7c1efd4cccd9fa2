#pragma once
// `config`: shows and changes the preferences of config.json, guards the
// password-manager exclusion with a prompt (turning it on purges every vault),
// and hands over to the preferences dialog, hotkey registration and desktop
// integration.

#include <string>

#include "cli/command_line/records.hpp"
#include "desktop/hotkeys/registration.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/base/error.hpp"
#include "core/config/preferences.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

rt::Task<Status> run_config_command(cli::Config cmd, RunContext ctx);

// The 13-line listing of `config` without options.
std::string format_preferences_listing(const AppPreferences& p);

std::string format_hotkey_registration_report(const hotkeys::HotkeyRegistrationReport& report);
void print_hotkey_registration_report(const hotkeys::HotkeyRegistrationReport& report);

}  // namespace qf
