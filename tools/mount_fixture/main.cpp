// vemrafs-mount-fixture: see mount_fixture.cpp.

#include "mount_fixture.h"

int main(int argc, char** argv) { return mount_fixture_main(argc, argv); }
