#include "device_claim.h"

#include <QCryptographicHash>
#include <QStandardPaths>
#include <QUuid>

#include <system_error>

#include "common/logging.h"
#include "common/utf8_path.h"

namespace receiver {

namespace {

// The id is the configuration's text: the file is named by its hash, never by the text itself.
std::filesystem::path claim_file(const std::filesystem::path& folder, const std::string& id) {
  const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(id), QCryptographicHash::Sha256).toHex().left(32);
  return folder / ("device-" + hash.toStdString() + ".lock");
}

std::string new_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

}  // namespace

std::filesystem::path device_claim_folder() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  if (dir.isEmpty()) return {};
  return common::path_from_utf8(dir.toStdString()) / "live-receiver" / "devices";
}

DeviceIdClaim claim_device_id(const std::string& stored_id, const std::filesystem::path& folder) {
  auto log = common::logger("receiver");
  DeviceIdClaim out;
  out.id = stored_id.empty() ? new_id() : stored_id;
  out.changed = stored_id.empty();
  if (folder.empty()) {
    log->warn("没有保存设备标识锁的位置，无法确认没有另一个副本使用同一设备标识");
    return out;
  }
  try {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A few rounds: a fresh random id is held by nobody, so the second round ends it.
    for (int round = 0; round < 4; ++round) {
      out.claim = FileClaim::try_claim(claim_file(folder, out.id));
      if (out.claim) return out;
      log->info("另一个正在运行的副本使用同一设备标识（程序文件夹可能是复制的），本机改用新的设备标识");
      out.id = new_id();
      out.changed = true;
    }
  } catch (const std::exception& e) {
    log->warn("设备标识无法锁定（{}），无法确认没有另一个副本使用同一设备标识", e.what());
  }
  return out;
}

}  // namespace receiver
