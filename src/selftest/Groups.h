#pragma once
#include "platform/CheckRow.h"

// The self-test's groups, in the order the run makes them. Each lives in groups/ and calls
// into its subsystem's own checks.
namespace selftest {
Rows groupPalette();            // palette contrast and its control
Rows groupProfile();            // test profile
Rows groupPanelAnchor();        // panel anchor
Rows groupDelivery();           // delivery matcher and package sources
Rows groupMessagesReader();     // Messages reader
Rows groupServiceData();        // service data
Rows groupSignIn();             // PKCE, start address, browser sign-in gate, URL scheme
Rows groupGlyph();              // menu-bar glyph
Rows groupNoticeCards();        // notice cards
Rows groupCodesFromTexts();     // sign-in codes from texts
Rows groupCodesFromEmail();     // codes from e-mail
Rows groupConcurrencyGuards();  // sign-in sheet continuation, e-mail races, open at login
Rows groupCodeBridge();         // socket line, code store, peer hardening, arguments, probe
Rows groupTouchTargets();       // touch targets
}  // namespace selftest
