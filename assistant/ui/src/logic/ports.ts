// Reactions to the serial-port list that screens share.

// Plug screen: the first list with exactly one board selects it, once; every later
// list is ignored after that.
export class AutoSelect {
  private done = false;
  constructor(private readonly select: (portId: string) => void) {}

  // Whether the list should still be shown (false once a selection happened).
  take(portIds: string[]): boolean {
    if (this.done) return false;
    if (portIds.length === 1) {
      this.done = true;
      this.select(portIds[0]);
    }
    return true;
  }
}

// Pair screen after a closed pairing window: once the ports became empty or lost one,
// the next port that was not there before means the board was plugged back in.
export class ReplugWatch {
  private previous: Set<string> | null = null;
  private armed = false;
  private fired = false;
  constructor(private readonly onReplug: () => void) {}

  take(portIds: string[]): void {
    if (this.fired) return;
    const now = new Set(portIds);
    if (this.previous) {
      const lost = [...this.previous].some((p) => !now.has(p));
      if (now.size === 0 || lost) this.armed = true;
      else if (this.armed && portIds.some((p) => !this.previous!.has(p))) {
        this.fired = true;
        this.onReplug();
        return;
      }
    }
    this.previous = now;
  }
}
