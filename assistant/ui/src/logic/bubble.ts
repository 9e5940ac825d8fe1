// What the stage's speech bubble says. A screen's own line for its problem wins (it
// knows what went wrong: "unlock the phone", "check the Wi-Fi name"); then the line the
// error kind itself carries; the general "look at the hint" line only when neither
// has anything better. Without an error the screen's line, else the screen's default.
import type { ErrorKind } from './errors';
import { errorSay } from './errors';

export interface BubbleInput {
  error: ErrorKind | null;
  problemSay: string | null;  // the screen's line while it reports a problem
  screenSay: string | null;   // the screen's line otherwise
  defaultSay: string;
  genericHint: string;
}

export function bubbleText(b: BubbleInput): string {
  if (b.error) return b.problemSay || errorSay(b.error) || b.genericHint;
  return b.screenSay || b.defaultSay;
}
