// The kit's file picker: a modal window that first offers the shared media
// library's own files that fit what the asking application wants, ranked and
// grouped, with a search field; a file not in the library yet is chosen from
// the disk or dropped on the window, and is added to the library on the way.
// The picker hands the chosen paths to `on_pick` and never closes itself.
//
// Threads: UI thread only (components render there; a file picked from the
// disk is added to the library on the process's document writer).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "desktop-kit/library_pick.hpp"
#include "webui/dom.hpp"

namespace desktop_kit::ui::picker {

struct FilePickerProps {
  // What the application asks for: its purpose is the window's heading, and
  // with `several` more than one file may be chosen at once.
  desktop_kit::library::pick::Want want;
  webui::dom::Callback<std::vector<std::filesystem::path>> on_pick;
  // Asks the owner to close the picker.
  webui::dom::Callback<> on_close;

  friend bool operator==(const FilePickerProps& a, const FilePickerProps& b);
};

webui::dom::Element FilePicker(const FilePickerProps& props);

// The picker's own rules, which `FilePicker` places before its window:
// "picker.css" beside this header, carried in the program byte for byte
// (cmake/embed.cmake).
std::string_view stylesheet();

}  // namespace desktop_kit::ui::picker
