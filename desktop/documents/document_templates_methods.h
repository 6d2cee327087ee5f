// The bound methods of a case's own document templates: the listing the writing panel shows,
// the import through the open-file dialog and the preparation of one template for a prompt.
// One mutex serialises listings, imports and preparations of every case; the dialog stays
// outside it, so a dialog left open blocks nobody.
#pragma once

#include <functional>

namespace vusk::desktop {

class Account;
class BoundMethods;
class Dialogs;

struct DocumentTemplateServices {
  Account& account;
  // The window's dialogs; nullptr while there is no window.
  std::function<Dialogs*()> dialogs;
};

// ListUserDocumentTemplates, PickAndImportDocumentTemplate, PrepareUserDocumentTemplateForWriting.
void RegisterDocumentTemplateMethods(BoundMethods& methods, DocumentTemplateServices services);

}  // namespace vusk::desktop
