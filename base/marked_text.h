// A text a user reads, marked where it is written for Qt's lupdate, which
// lists it in quibo's catalogues (app/translations). Below app/ nothing
// knows Qt: the text stays English here and is said in the user's
// language where it reaches the user.
#pragma once

// QUIBO_TR_NOOP("quibo", "timed out") is "timed out".
#define QUIBO_TR_NOOP(context, text) text
