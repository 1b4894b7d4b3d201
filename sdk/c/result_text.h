/* What each result of the driver means, for the samples' output. */
#ifndef DD_SAMPLE_RESULT_TEXT_H
#define DD_SAMPLE_RESULT_TEXT_H

/* Maps a driver result to a string literal, which callers print and must not free or modify; being
   static, it is compiled separately into each source that includes it. */
static const char* dd_result_text(int result) {
  switch (result) {
    case 0: return "OK";
    case 402004: return "FAILED: not shown or not answered within 5 s, or refused at once (ticket or window over 9 bytes, screen 0 or below, text too long); it may still have been shown: see the log";
    case 402006: return "BAD SCREEN: the screen number is above 12";
    case -1: return "NO SOCKETS: the socket library did not start";
    case -2: return "NO SERVER: nothing listens on 127.0.0.1:2011 (during a takeover, passes within seconds)";
    case -3: return "SEND FAILED: the request could not be sent";
    /* Here the length prefix never fully arrived; with -5 it did, but announced no body or the
       body stayed incomplete. */
    case -4: return "NO REPLY: no answer within 6 s (is another program holding port 2011?)";
    case -5: return "REPLY CUT: the reply ended early";
    /* Never null, so callers can pass the result straight to printf's %s. */
    default: return "unknown result";
  }
}

#endif
