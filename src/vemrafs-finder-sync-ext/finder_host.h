// IFinderHost: what the Finder extension gets from the file manager that
// loads it. On the original platform it is the Finder Sync controller and
// the workspace; here no file manager offers the interface, so the harness
// (tools/finder_harness) and the tests stand in for it.
//
// Paths are absolute file-system paths; the file manager's URLs are their
// file URLs.
//
// Thread safety: the extension calls the badge, directory and URL
// functions on the main queue and, for a cached badge, on the thread that
// asked for it; the selection functions on the thread of the menu call.
// An implementation must accept calls from several threads.
#pragma once

#include <string>
#include <vector>

class IFinderHost {
 public:
  virtual ~IFinderHost() = default;

  // The directories the file manager shows badges and menus in.
  virtual std::vector<std::string> directory_paths() = 0;
  virtual void set_directory_paths(const std::vector<std::string>& paths) = 0;

  // Registers a badge: its identifier, its label and the name of its image
  // ("" for no image).
  virtual void set_badge_image(const std::string& identifier, const std::string& label,
                               const std::string& image_name) = 0;
  // Shows the badge of identifier on path; the empty identifier clears it.
  virtual void set_badge_identifier(const std::string& identifier, const std::string& path) = 0;
  // Whether the extension's resources hold an image of that name.
  virtual bool image_exists(const std::string& name) = 0;

  // The item a container menu was opened on; false when there is none.
  virtual bool targeted_path(std::string* path) = 0;
  // The selected items; false when there are none.
  virtual bool selected_paths(std::vector<std::string>* paths) = 0;

  // Opens url with the application that handles its scheme; activate
  // brings that application to the front. False, with error set, when it
  // could not be opened.
  virtual bool open_url(const std::string& url, bool activate, std::string* error) = 0;
};
