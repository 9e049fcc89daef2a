// The launcher's steps run in this process against test modules copied in as `receiver`.

#include "main_shell/launcher.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The dialog shows this line followed by the failure's own text; the tests cut off kPrefix.size()
// bytes to get at the latter.
const std::string kPrefix = "业务代码加载失败，请重新下载完整安装包。\n";

fs::path test_module(const std::string& name) { return fs::path(TEST_MODULE_DIR) / main_shell::DynamicLibrary::file_name(name); }

// Title and text stay unset when the launcher never calls the dialog callback, which is how a
// clean run is told from a failure with an empty text.
struct Outcome {
  std::optional<std::string> dialog_title;
  std::optional<std::string> dialog_text;
  bool main_ran = false;
};

// Runs the launcher with `module` (a test module name, or raw file content after "text:") as
// the business module; no module at all when `module` is empty.
Outcome launch(const std::string& module) {
  // Each launch gets its own directory, so a main_ran mark left by an earlier case cannot be taken
  // for this one's.
  test_support::TempDir app_dir;
  auto target = app_dir / main_shell::DynamicLibrary::file_name("receiver");
  if (module.rfind("text:", 0) == 0) {
    test_support::write_file(target, module.substr(5));
  } else if (!module.empty()) {
    fs::copy_file(test_module(module), target);
  }
  Outcome outcome;
  // The callback takes the dialog's place and writes into the local outcome by reference, so
  // nothing waits for a user.
  main_shell::run_business_module(app_dir.path(), [&](const std::string& title, const std::string& text) {
    outcome.dialog_title = title;
    outcome.dialog_text = text;
  });
  outcome.main_ran = fs::exists(app_dir / "main_ran");
  return outcome;
}

}  // namespace

TEST(Launcher, ReportsEachFailureInTheDialog) {
  struct Case {
    std::string module;
    std::optional<std::string> dialog_text;
    bool main_runs;
  };
  // The last column means that main left its mark. t_init_fail has a main that would leave one, so
  // false shows that a failed initialisation keeps main from running; the main of t_main_fail
  // throws and never leaves any.
  const Case cases[] = {
      {"", kPrefix + "未找到 receiver（业务代码缺失），请重新下载完整安装包", false},
      {"t_init_fail", kPrefix + "初始化失败：测试", false},
      {"t_main_fail", kPrefix + "运行失败：测试", false},
      {"t_ok", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    testing::internal::CaptureStderr();
    Outcome outcome = launch(c.module);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.dialog_text, c.dialog_text);
    EXPECT_EQ(outcome.main_ran, c.main_runs);
    if (c.dialog_text) {
      EXPECT_EQ(outcome.dialog_title, "直播接收端");
      // The trace on standard error carries the failure's own text.
      EXPECT_NE(trace.find(c.dialog_text->substr(kPrefix.size())), std::string::npos) << trace;
    } else {
      EXPECT_EQ(trace, "");
    }
  }
}

// The text comes from the system's loader, so its wording is not fixed here; the test asks only
// for our prefix and for the name of the file concerned.
TEST(Launcher, FileThatIsNotALibraryShowsTheLoadersText) {
  testing::internal::CaptureStderr();
  Outcome outcome = launch("text:this is not a shared library");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.dialog_text);
  ASSERT_EQ(outcome.dialog_text->rfind(kPrefix, 0), 0u);
  std::string loader_text = outcome.dialog_text->substr(kPrefix.size());
  EXPECT_NE(loader_text.find(main_shell::DynamicLibrary::file_name("receiver")), std::string::npos) << loader_text;
}

// The loads fail because both directories are empty, yet each directory must still end up on the
// search path. After first, second, first the order is second, first: a directory already listed
// is neither added again nor moved to the front.
TEST(Launcher, AppDirIsPutFirstOnTheSearchPathOnlyOnce) {
  test_support::TempDir first;
  test_support::TempDir second;
  main_shell::module_search_path().insert_front_once("/some/other/dir");
  EXPECT_THROW(main_shell::load_business_module(first.path()), main_shell::ModuleError);
  EXPECT_THROW(main_shell::load_business_module(second.path()), main_shell::ModuleError);
  EXPECT_THROW(main_shell::load_business_module(first.path()), main_shell::ModuleError);

  auto entries = main_shell::module_search_path().entries();
  // The search path is shared by the whole process and other tests add to it, so only a lower
  // bound on its length holds.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], second.path().string());
  EXPECT_EQ(entries[1], first.path().string());
  EXPECT_EQ(std::count(entries.begin(), entries.end(), first.path().string()), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "/some/other/dir"), 1);
}

// t_self imports `receiver` from its own initialisation and keeps the pointer it got. That pointer
// must equal the module returned here, so the import found the module being loaded instead of
// loading it a second time.
TEST(Launcher, ModuleIsRegisteredBeforeItsInitialisationRuns) {
  test_support::TempDir app_dir;
  fs::copy_file(test_module("t_self"), app_dir / main_shell::DynamicLibrary::file_name("receiver"));
  auto module = main_shell::load_business_module(app_dir.path());
  auto seen = module->function<const void* (*)()>("seen_during_init");
  EXPECT_EQ(seen(), module.get());
  EXPECT_EQ(main_shell::module_registry().get("receiver"), module);
  EXPECT_EQ(main_shell::import_module("receiver"), module);
}

TEST(Modules, ImportFindsModulesAlongTheSearchPathAndRejectsPaths) {
  test_support::TempDir dir;
  // The copy gets a name that no other test uses, so an earlier import cannot answer for it and
  // the file must be found through the search path.
  fs::copy_file(test_module("t_worker"), dir / main_shell::DynamicLibrary::file_name("t_search_probe"));
  main_shell::module_search_path().insert_front_once(dir.path().string());
  auto module = main_shell::import_module("t_search_probe");
  EXPECT_EQ(module->file(), dir / main_shell::DynamicLibrary::file_name("t_search_probe"));
  EXPECT_NE(module->find_symbol("write_file"), nullptr);
  EXPECT_EQ(main_shell::import_module("t_search_probe"), module);
  // A name with a path in it must be refused, not resolved against the search path.
  EXPECT_THROW(main_shell::import_module("../t_search_probe"), main_shell::ModuleError);
  EXPECT_THROW(main_shell::import_module("no_such_module"), main_shell::ModuleError);
}

// Name and path stay the same while the file's content changes. A failed attempt must leave
// nothing in the registry, or the next import would return the broken module instead of reading
// the new file.
TEST(ModuleRegistry, AFailedModuleIsTriedAgainOnTheNextImport) {
  test_support::TempDir dir;
  main_shell::module_search_path().insert_front_once(dir.path().string());
  const std::string name = "t_replaced_after_failure";
  auto file = dir / main_shell::DynamicLibrary::file_name(name);
  struct Case {
    const char* content;  // a test module, or raw bytes after "text:"
    bool loads;
  };
  // The cases fail at different stages, first when the file is opened as a library and then in its
  // initialisation, before a good module loads under the same name.
  const Case cases[] = {{"text:not a library", false}, {"t_init_fail", false}, {"t_ok", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // copy_file would throw on an existing target, so the old file goes first; remove only returns
    // false in the first case, where there is none yet.
    fs::remove(file);
    std::string content = c.content;
    if (content.rfind("text:", 0) == 0) {
      test_support::write_file(file, content.substr(5));
    } else {
      fs::copy_file(test_module(content), file);
    }
    if (c.loads) {
      auto module = main_shell::import_module(name);
      ASSERT_NE(module, nullptr);
      EXPECT_EQ(main_shell::module_registry().get(name), module);
      EXPECT_EQ(main_shell::import_module(name), module);
    } else {
      EXPECT_THROW(main_shell::import_module(name), main_shell::ModuleError);
      EXPECT_EQ(main_shell::module_registry().get(name), nullptr);
    }
  }
}
