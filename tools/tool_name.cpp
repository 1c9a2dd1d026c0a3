// The name of this build of the tool: tavo on the real HID stack, tavo-sim on the
// simulated wheels (TAVO_TOOL_NAME, set per program by the build).
namespace tavo::tool {
extern const char *const program;
const char *const program = TAVO_TOOL_NAME;
}  // namespace tavo::tool
