/*
 * Starts external programs and reduces each outcome to an exit status with captured output, or to
 * nothing when there is no usable result. The three public runners take a common ProcessSpec from
 * spec_for, choose the stream wiring and go through one helper, so the time limit and the output
 * cap apply to each of them. The display checks only consult the environment.
 */
#include "core/clipboard_rules/tool_run.hpp"

#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace qf {

namespace {

std::optional<ClipboardToolRun> run(ProcessSpec spec) {
  auto r = run_process(spec);
  // A timeout looks the same to callers as a failed start; output that arrived before the limit is
  // dropped.
  if (!r.ok() || r->timed_out) return std::nullopt;
  ClipboardToolRun out;
  // A signal maps to -1 whatever exit_code holds, so ok() cannot take a killed tool for a success.
  out.exit_status = r->term_signal != 0 ? -1 : r->exit_code;
  out.out = std::move(r->out);
  return out;
}

ProcessSpec spec_for(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout) {
  ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  // The program name takes the first argv slot, hence the one extra element reserved.
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdout_mode = StreamMode::kPipe;
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = timeout;
  // An image of a few hundred MiB is still a clipboard; beyond the transfer
  // limit nothing downstream could use it anyway.
  spec.output_cap = size_t{512} << 20;
  return spec;
}

bool display_set(const char* name) {
  auto v = env_raw(name);
  return v && is_valid_utf8(*v);
}

}  // namespace

std::optional<ClipboardToolRun> run_clipboard_tool(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds timeout) {
  auto spec = spec_for(program, args, timeout);
  spec.stdin_mode = StreamMode::kNull;
  return run(std::move(spec));
}

std::optional<ClipboardToolRun> run_tool_with_input(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::string& input,
                                                    std::chrono::milliseconds timeout) {
  auto spec = spec_for(program, args, timeout);
  spec.stdin_mode = StreamMode::kPipe;
  spec.input = input;
  return run(std::move(spec));
}

bool run_clipboard_writer(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input) {
  auto spec = spec_for(program, args, kHelperToolTimeout);
  spec.stdin_mode = StreamMode::kPipe;
  spec.input = input;
  // Replaces the pipe chosen by spec_for; a writer's result is therefore judged by its exit status
  // alone.
  spec.stdout_mode = StreamMode::kNull;
  auto r = run(std::move(spec));
  return r && r->ok();
}

bool wayland_display_set() { return display_set("WAYLAND_DISPLAY"); }
bool x11_display_set() { return display_set("DISPLAY"); }

}  // namespace qf
