/*
 * Claims a file for one holder at a time by keeping it open without sharing. try_claim creates the
 * file if it is missing and returns an object that owns the handle; destroying that object ends
 * the claim.
 */
#include "device_claim.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace receiver {

namespace {

class SharelessClaim : public FileClaim {
 public:
  explicit SharelessClaim(HANDLE file) : file_(file) {}
  ~SharelessClaim() override { ::CloseHandle(file_); }  // closing releases the claim
  SharelessClaim(const SharelessClaim&) = delete;
  SharelessClaim& operator=(const SharelessClaim&) = delete;

 private:
  HANDLE file_;
};

}  // namespace

std::unique_ptr<FileClaim> FileClaim::try_claim(const std::filesystem::path& file) {
  // Opened without sharing: nobody else can open it while this handle lives.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // Null means that the file is already held open elsewhere; any other failure, such as a
    // missing folder, throws.
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return nullptr;
    throw std::runtime_error("cannot open the device claim file (error " + std::to_string(error) + ")");
  }
  return std::make_unique<SharelessClaim>(handle);
}

}  // namespace receiver
