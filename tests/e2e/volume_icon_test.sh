# A new drive's root holds the built-in volume icon ".VolumeIcon.icns",
# as large as the project's icon file.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
mkdir -p "$E2E_TMP/base"

e2e_start_mount --drive Drive --base "$E2E_TMP/base"
icon_file="$(dirname "$0")/../../src/vemrafs/mount/volume_icon.icns"
e2e_assert_eq "$(stat -c %s "$E2E_MNT/.VolumeIcon.icns")" "$(stat -c %s "$icon_file")" "icon size"
e2e_stop_mount
echo PASS
