#include "controller/controller.h"

namespace tarnwick::controller {

Controller makeController(ControllerSettings s) {
  Controller c;
  c.ingestion = std::make_shared<const Ingestion>(std::move(s.ingestion));
  s.watch.ingestion = c.ingestion;
  s.imports.replaced = c.ingestion;
  s.retention.replaced = c.ingestion;
  // One ledger of import requests: automatic import asks, the imports fulfil.
  if (!s.imports.ledger) {
    s.imports.ledger =
        std::make_shared<ImportLedger>(s.imports.db, s.imports.uploadStateDir, s.imports.uploads);
  }
  s.submission.imports = s.imports.ledger;
  c.watch = std::make_shared<const DirectoryWatch>(std::move(s.watch));
  c.submission = std::make_shared<const Submission>(std::move(s.submission));
  c.imports = std::make_shared<const Imports>(std::move(s.imports));
  c.retention = std::make_shared<const Retention>(std::move(s.retention));
  return c;
}

}  // namespace tarnwick::controller
