// The built-in volume icon: the project's own Apple icon file
// (volume_icon.icns beside this header, drawn by
// tools/volume_icon/draw_volume_icon.py), embedded in the program and
// registered as an embedded blob under VOLUME_ICON_EMBED_NAME, so that a
// new drive's root gets it as ".VolumeIcon.icns" (local_head_create).
//
// Thread safety: volume_icon_register runs on the main thread during
// start-up, before other threads look embedded blobs up; the bytes are
// constant.
#pragma once

#include "abstract/base/array.h"
#include "abstract/types/blob_id.h"

// The icon file's bytes.
ConstArray<unsigned char> volume_icon_bytes();

// The committed blob id of the bytes (size and content hash as for any
// uploaded file).
BlobId volume_icon_blob_id();

// Registers the icon with Embed::define; later calls change nothing.
void volume_icon_register();
