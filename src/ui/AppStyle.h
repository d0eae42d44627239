#pragma once

// The application's style: the one Qt chose for the desktop, but for the overflow arrows of menu
// bars and tool bars, which are read only when one is first drawn. Qt reads those arrows from PNG
// files without naming the format, which makes it load every image plugin it can find (and the
// libraries behind them: JPEG, TIFF, WebP, ...) to ask each one whether it reads them; the main
// menu bar made that happen at every launch, though its arrow shows only when the bar overflows.
namespace AppStyle {

// Wraps the current application style; call once the application object exists, before the
// first widget.
void install();

}  // namespace AppStyle
