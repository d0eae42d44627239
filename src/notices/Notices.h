#pragma once
#include <QRectF>
#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "KXNoticeKit/KXNotice.h"
#include "core/Records.h"
#include "core/TidewickSection.h"

// The application's side of the notice kit: configures it at launch, builds every card the
// application shows, states the house rules with a decoy that must break them, and offers the
// sample cards for the self-test and the shots.
namespace Notices {

// Titles over 38 characters become their first 36 and "…."; bodies over 150 their first 148
// and "….". Counted in user-perceived characters.
QString titleClip(const QString& title);
QString bodyClip(const QString& body);

const std::vector<KXNotice::Rule>& rules();
const KXNoticeContent& decoy();
// The nine sample cards, built afresh on every read.
std::vector<KXNotice::Sample> cases();

// Fixed sRGB values of one appearance's side of the palette.
KXNoticeTheme theme(bool dark);

// The host name the refresh texts name; the configured web origin's host unless set (the
// launch code points it at the model's host).
std::function<QString()>& hostSource();
QString host();

// Sets the kit's theme, anchor and placement key.
void adopt(KXNotice::Anchor anchor);
// The page of the main window a click on a card opens: Today for the signed-in card, Alerts for
// every other card.
TidewickSection opens(const KXNoticeContent& card);

KXNoticeContent signedIn(const QString& email);
KXNoticeContent refreshing(const QString& host);
KXNoticeContent refreshed(int fired, int watching, int onTheWay);
KXNoticeContent refreshFailed(const QString& message);
KXNoticeContent checking(const Alert& alert);
KXNoticeContent checked(const Alert& alert);
KXNoticeContent checkFailed(const Alert& alert, const QString& error);

std::pair<bool, QString> writeShots(const QString& folder);

}  // namespace Notices
