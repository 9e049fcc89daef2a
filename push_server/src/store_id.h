#pragma once
// The identity of the store that numbers the note revisions. Revision numbers mean something
// only together with it: a server started again without its data counts from 1 again, and its
// revision 3 is not the revision 3 a client edited from. Clients send it back with what they
// base on a revision, so the server never merges across two numberings.
//
// It is an opaque text, obtained here and nowhere else: with a data directory it is made once
// when the directory gets its first store id and read back at every start; without one it is
// made anew at each start.
//
// Failure: throws std::runtime_error for a store id file that cannot be read or holds no valid
// id (the server does not start rather than pass off another numbering as this one), and
// std::system_error when a new one cannot be written.

#include <filesystem>
#include <string>

namespace push_server {

inline constexpr const char* kStoreIdFile = "store_id";

// `data_dir` empty: a new id for this start only.
std::string note_store_id(const std::filesystem::path& data_dir);

}  // namespace push_server
