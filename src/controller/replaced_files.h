// What imports, retention and reconciliation do when they find that the file at a
// recording's path is no longer the one indexed: the old recording leaves the index and
// the file is indexed as the new recording it is. Ingestion implements it; the others hold
// only this interface, so that their tests can stand in for it.
//
// Thread safety: implementations are safe for concurrent use.
#pragma once

#include "database/database.h"
#include "util/context.h"

namespace tarnwick::controller {

class ReplacedFiles {
 public:
  virtual ~ReplacedFiles() = default;

  // The file at the path of a live recording is another one: the recording is marked
  // deleted by someone else (its file is left alone) and the file indexed as what it is.
  virtual void recordingReplaced(const Context& ctx, const database::Recording& rec) const = 0;
  // Indexes the file now at a recording's path, which is not that recording, as a new
  // recording of the same device (its outcome goes to the log; no file there, or one
  // indexed already, is no news).
  virtual void indexReplacement(const Context& ctx, const database::Recording& rec) const = 0;
};

}  // namespace tarnwick::controller
