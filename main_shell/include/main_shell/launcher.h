#pragma once
// Loading and running the business module `receiver`.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "main_shell/modules.h"

namespace main_shell {

inline constexpr const char* kAppTitle = "直播接收端";
inline constexpr const char* kBusinessModule = "receiver";
inline constexpr const char* kMissingModuleText = "未找到 receiver（业务代码缺失），请重新下载完整安装包";
inline constexpr const char* kLoadFailedText = "业务代码加载失败，请重新下载完整安装包。\n";

// Shows the error message box; may throw, which is ignored.
using ErrorDialog = std::function<void(const std::string& title, const std::string& text)>;

// The application directory: the directory of the running executable.
std::string _app_dir();

// Puts `app_dir` first on the module search path (once) and loads `receiver` from it.
std::shared_ptr<Module> load_business_module(const std::filesystem::path& app_dir);

// `load_business_module` for the application directory.
std::shared_ptr<Module> _load_receiver();

// Loads and runs the business module from `app_dir`. Any failure is written to standard error
// as a trace and shown through `dialog`; nothing escapes.
void run_business_module(const std::filesystem::path& app_dir, const ErrorDialog& dialog);

// The launcher's `main`: `run_business_module` for the application directory with the
// toolkit's message box (defined by the launcher executable).
void main();

}  // namespace main_shell
