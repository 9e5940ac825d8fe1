// Board status from two sources: pushed events and polls. An event is newer than
// any poll that was already running when it arrived, so such a poll's answer (or
// failure) is dropped.
import type { BoardStatus } from '../bridge/types';
import { kindOf, type ErrorKind } from './errors';

export interface StatusView { status: BoardStatus | null; error: ErrorKind | null }

export class StatusFeed {
  private eventSerial = 0;
  view: StatusView = { status: null, error: null };

  constructor(private readonly onChange: (view: StatusView) => void) {}

  onEvent(status: BoardStatus): void {
    this.eventSerial++;
    this.set({ status, error: null });
  }

  // Runs one poll; its result counts only when no event came in meanwhile.
  async poll(call: () => Promise<BoardStatus>): Promise<void> {
    const seen = this.eventSerial;
    try {
      const status = await call();
      if (seen === this.eventSerial) this.set({ status, error: null });
    } catch (failure) {
      if (seen === this.eventSerial) this.set({ status: null, error: kindOf(failure) });
    }
  }

  private set(view: StatusView): void {
    this.view = view;
    this.onChange(view);
  }
}
