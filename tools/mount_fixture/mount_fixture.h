// The mount fixture's whole run (vemrafs-mount-fixture, mount_fixture.cpp
// says what it does), callable in a test's process as well as from the
// program's main.
//
// Thread safety: the main thread, with the main event loop not running;
// it runs the daemon on that loop and sets and clears global::db.
#pragma once

// Runs the fixture with the program's command line; its exit status.
int mount_fixture_main(int argc, char** argv);
