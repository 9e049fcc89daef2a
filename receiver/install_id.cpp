/*
 * Gives this installation a lasting random id, tied to the computer it was made on.
 * load_or_make_install_id() returns the stored id if it is well formed and its fingerprint fits,
 * and otherwise makes one and tries to store it. The caller supplies the path and fingerprint,
 * normally from install_id_file() and computer_fingerprint().
 */
#include "install_id.h"

#include <QCryptographicHash>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/lenient.h"
#include "common/logging.h"
#include "common/utf8_path.h"
#include "push_client/protocol.h"

namespace receiver {

namespace {

constexpr const char* kIdKey = "install_id";
constexpr const char* kComputerKey = "computer";

bool usable_id(const std::string& id) {
  if (id.empty() || id.size() > push_client::protocol::kMaxMachineIdChars) return false;
  for (char c : id) {
    // Plain ASCII ranges, so the answer does not depend on the locale. The ids made below are 32
    // hexadecimal digits and pass this test.
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path install_id_file() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  if (dir.isEmpty()) return {};  // no home folder: nowhere to keep it
  return common::path_from_utf8(dir.toStdString()) / "live-receiver" / "install_id.json";
}

std::string computer_fingerprint() {
  const QByteArray system_id = QSysInfo::machineUniqueId();
  if (system_id.isEmpty()) return {};
  // The hash is 64 hexadecimal digits and the first 32 are kept; the system's own id is not
  // written to the file.
  return QCryptographicHash::hash(system_id, QCryptographicHash::Sha256).toHex().left(32).toStdString();
}

std::string load_or_make_install_id(const std::filesystem::path& file, const std::string& fingerprint) {
  auto log = common::logger("receiver");
  if (file.empty()) {
    log->warn("没有保存本机标识的位置，本次运行使用临时标识");
    return QUuid::createUuid().toString(QUuid::Id128).toStdString();
  }
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto kept = common::try_parse_json(text.str()); kept && kept->is_object()) {
      const std::string id = common::text_of(common::member(*kept, kIdKey));
      const std::string made_on = common::text_of(common::member(*kept, kComputerKey));
      // Stored "ab" against a current "cd" is refused; if either is empty there is nothing to
      // compare and the id is kept.
      if (usable_id(id) && (fingerprint.empty() || made_on.empty() || made_on == fingerprint)) return id;
      // Logged only for a well-formed id from elsewhere; a damaged file or malformed id is
      // replaced without this message.
      if (usable_id(id)) log->info("本机标识是在另一台电脑上生成的，为本机重新生成");
    }
  }
  const std::string id = QUuid::createUuid().toString(QUuid::Id128).toStdString();
  try {
    std::filesystem::create_directories(file.parent_path());
    common::write_file_atomically(file, common::dump_pretty(common::Json{{kIdKey, id}, {kComputerKey, fingerprint}}));
  } catch (const std::exception& e) {
    // Execution goes on to return the new id, but the next run will not find it in the file.
    log->warn("本机标识无法保存到 {}（{}），本次运行使用临时标识", common::path_to_utf8(file), e.what());
  }
  return id;
}

}  // namespace receiver
