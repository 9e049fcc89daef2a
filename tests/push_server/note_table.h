#pragma once
// The table of concurrent saves of the note (note_test.cpp), for one server or several sharing
// a store.

#include <functional>
#include <utility>

#include "server_fixture.h"

// `servers` gives, for each case, a client of the server that stores the first two versions
// and one of the server that takes the last save.
void run_save_table(const std::function<std::pair<push_test::Client, push_test::Client>()>& servers);
