#pragma once
// This device's id in the room (presence, the last editor of the shared note, conflicts), kept
// as `device_id` in config.json. A copied application folder carries the same id along, so a
// running program claims its id: it holds a lock on a small file named after the id in the
// user's configuration folder for as long as it runs. A second running program that presents
// the same id finds the lock held and takes a new id (which the caller saves); existing
// configuration files keep their id as long as no other running copy holds it.
//
// Threads: any. Ownership: the claim is held while the returned object lives; the lock is the
// operating system's and goes with the process, also when it is killed.

#include <filesystem>
#include <memory>
#include <string>

namespace receiver {

// A lock on one file, held by this process while the object lives (flock on Linux, a file
// opened without sharing on Windows; platform/<os>/file_claim.cpp).
class FileClaim {
 public:
  virtual ~FileClaim() = default;
  // The claim, or null when another holder (another process, or another claim in this one)
  // has it. Throws std::runtime_error when the file cannot be opened at all.
  static std::unique_ptr<FileClaim> try_claim(const std::filesystem::path& file);
};

struct DeviceIdClaim {
  std::string id;
  bool changed = false;              // `id` differs from the stored one: save it
  std::unique_ptr<FileClaim> claim;  // null when no lock could be taken (no folder for it)
};

// Where the claims are kept for this user; empty when the system names no configuration folder.
std::filesystem::path device_claim_folder();

// Claims `stored_id` (a new id when it is empty or held by another running program) in
// `folder`. Without a usable folder the stored id is kept unclaimed, and that is logged.
DeviceIdClaim claim_device_id(const std::string& stored_id, const std::filesystem::path& folder);

}  // namespace receiver
