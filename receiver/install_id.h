#pragma once
// This installation's id, sent beside the machine name (which several computers may share:
// cloned studio machines keep one host name) so that a remote-view session started for one
// computer is answered by that computer alone.
//
// The id is random, made once and kept in a small file in the user's configuration folder,
// not in config.json beside the program: a copied application folder does not take it along.
// The file also keeps a fingerprint of the computer it was made on (a hash of the operating
// system's machine id); a file that reaches another computer (a copied user profile, a cloned
// disk whose system id was renewed) is not used there, and that computer makes its own id.
//
// Threads: any; the caller keeps two calls for one file from overlapping.

#include <filesystem>
#include <string>

namespace receiver {

// Where the id is kept for this user; empty when the system names no configuration folder.
std::filesystem::path install_id_file();
// A hash of the operating system's id of this computer; empty when the system gives none.
std::string computer_fingerprint();

// The id kept in `file` when it was made on the computer of `fingerprint` (an empty
// fingerprint on either side matches any computer); otherwise a new id, which is stored in
// `file`. An id that cannot be stored (or an empty `file`) still gives an id, logged: it then
// lasts for this run.
std::string load_or_make_install_id(const std::filesystem::path& file, const std::string& fingerprint);

}  // namespace receiver
