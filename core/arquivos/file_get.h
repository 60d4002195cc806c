// The controlled computer's answer to one "file.get": check the path, open and hash the file,
// and hand back the prepared offer (or the refusal) for the host file service to register.
//
// Symbolic links are resolved like every peer path: the canonical target must itself be allowed
// (local file system, roots, none of the refused trees), else "not_allowed"; the target is then
// opened with O_NOFOLLOW and offered under the name the peer asked for (the link's own name).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "core/arquivos/file_log.h"
#include "core/arquivos/files_error.h"
#include "core/arquivos/sender.h"
#include "core/base/runtime.h"
#include "core/protocol/control_message.h"

namespace ondix::arquivos {

struct PreparedOffer {
  protocol::ControlMessage message;    // "file.offer" or "file.reject"
  std::unique_ptr<FileSender> sender;  // empty for a refusal
  std::uint32_t transfer_id = 0;
};

rt::Task<PreparedOffer> serve_file_get(boost::asio::thread_pool& pool, std::uint32_t id,
                                       std::string path, PathPolicy policy, FileLogHandle log);

}  // namespace ondix::arquivos
