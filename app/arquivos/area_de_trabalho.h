// The desktop's file manager and file dialog, for the file commands.
//
// Show in folder: the file manager's D-Bus service (org.freedesktop.FileManager1.ShowItems with
// the file's URI) opens the folder with the file selected; where no file manager answers,
// `xdg-open` opens the folder. Programs are started from an argument vector, never a shell.
//
// The open-file dialog: the desktop portal's FileChooser (several files, no filter, no title);
// where no portal runs, `zenity --file-selection --multiple`. The dialog waits on a thread of its
// own, not on the runtime's threads nor the blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/base/runtime.h"

namespace ondix::app {

// None once a file manager (or xdg-open) was started; else the error text.
rt::Task<std::optional<std::string>> show_in_folder(boost::asio::any_io_executor ex,
                                                    boost::asio::thread_pool& pool,
                                                    std::string path);

// The chosen paths in the dialog's order; empty when the user cancels or no dialog could run.
rt::Task<std::vector<std::string>> choose_local_files(boost::asio::any_io_executor ex,
                                                      boost::asio::thread_pool& pool);

// Starts `argv` without a shell and without waiting for it (it is reaped in the background);
// the error text when it could not be started.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv);

// The paths zenity printed, one a line.
std::vector<std::string> split_zenity_output(std::string_view out);

}  // namespace ondix::app
