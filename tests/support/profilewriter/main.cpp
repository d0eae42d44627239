// tidewick-profile: writes the settings a throwaway profile starts with into the profile's own
// suite, through the store and the settings table Tidewick reads them with, so a script never
// writes that file's format (or works out its name) itself. Without --profile it writes the store
// Tidewick would read in this environment (HOME, XDG_CONFIG_HOME, TIDEWICK_PROFILE_DIR). Settings
// already there stay.
#include <QCoreApplication>
#include <QStringList>
#include <QVariantList>
#include <cstdio>

#include "platform/Profile.h"
#include "platform/Settings.h"

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: tidewick-profile [--profile DIR] [--api-base URL] [--mail-origin URL] [--mailbox ADDRESS]...\n"
               "  --api-base     the web service Tidewick talks to\n"
               "  --mail-origin  the e-mail codes' account server and gateway (one origin for both)\n"
               "  --mailbox      a mailbox the e-mail codes check asks, in order\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments().mid(1);
  QString profile, apiBase, mailOrigin;
  QVariantList mailboxes;
  while (!args.isEmpty()) {
    const QString option = args.takeFirst();
    if (args.isEmpty()) return usage();
    const QString value = args.takeFirst();
    if (option == u"--profile") profile = value;
    else if (option == u"--api-base") apiBase = value;
    else if (option == u"--mail-origin") mailOrigin = value;
    else if (option == u"--mailbox") mailboxes << value;
    else return usage();
  }
  std::unique_ptr<platform::Defaults> outside;
  if (!profile.isEmpty()) outside = Profile::storeOf(profile);
  platform::Defaults* store = outside ? outside.get() : &Settings::apiBase.home();
  bool written = true;
  if (!apiBase.isEmpty()) written = Settings::apiBase.set(*store, apiBase) && written;
  if (!mailOrigin.isEmpty()) {
    written = Settings::mailAccountOrigin.set(*store, mailOrigin) && written;
    written = Settings::mailGatewayOrigin.set(*store, mailOrigin) && written;
  }
  if (!mailboxes.isEmpty()) written = Settings::mailBoxes.set(*store, mailboxes) && written;
  if (!written) {
    std::fprintf(stderr, "tidewick-profile: could not write %s: %s\n", qPrintable(store->filePath()),
                 qPrintable(store->writeFailure().value_or(QStringLiteral("unknown error"))));
    return 1;
  }
  std::printf("%s\n", qPrintable(store->filePath()));
  return 0;
}
