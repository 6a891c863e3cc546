// Controller: the agent's work on recordings, one type per concern — Ingestion,
// DirectoryWatch (the watch and reconciliation), Submission, Imports and Retention — with
// the settings each takes and the one function that wires them together. Start-up builds
// it once; each loop, the watch and the local API hold only the part they drive.
//
// Thread safety: every part is safe for concurrent use (see its header); the Controller
// itself is a set of pointers fixed once built.
#pragma once

#include <memory>

#include "controller/directory_watch.h"
#include "controller/imports.h"
#include "controller/ingestion.h"
#include "controller/retention.h"
#include "controller/submission.h"

namespace tarnwick::controller {

// Every part's settings. The parts' links to each other (the watch's ingestion, the
// ReplacedFiles of imports and retention) are left empty: makeController sets them.
struct ControllerSettings {
  IngestionSettings ingestion;
  DirectoryWatchSettings watch;
  SubmissionSettings submission;
  ImportSettings imports;
  RetentionSettings retention;
};

struct Controller {
  std::shared_ptr<const Ingestion> ingestion;
  std::shared_ptr<const DirectoryWatch> watch;
  std::shared_ptr<const Submission> submission;
  std::shared_ptr<const Imports> imports;
  std::shared_ptr<const Retention> retention;
};

// The parts built from their settings: the watch hands new files to the ingestion, and
// imports and retention hand it the files they find replaced.
Controller makeController(ControllerSettings settings);

}  // namespace tarnwick::controller
