// The flash screen's reading of progress and done events.
import type { FlashDone, FlashProgress } from '../bridge/types';

export const STAGES = ['verify_image', 'enter_bootloader', 'manual_boot', 'connect', 'erase', 'write', 'verify', 'reset'] as const;
export type Stage = (typeof STAGES)[number];

// Row index (0..4) that a stage belongs to.
export function rowOf(stage: string): number {
  switch (stage) {
    case 'verify_image': return 0;
    case 'enter_bootloader': case 'manual_boot': case 'connect': return 1;
    case 'erase': case 'write': return 2;
    case 'verify': return 3;
    case 'reset': return 4;
    default: return -1;
  }
}

export function cancellable(stage: string | null): boolean {
  return stage === 'verify_image' || stage === 'enter_bootloader' || stage === 'manual_boot' || stage === 'connect';
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

export function meterTag(state: { done: boolean; failed: boolean; stage: string | null }): string {
  if (state.done) return 'FLASH · DONE';
  if (state.failed) return 'FLASH · INTERRUPTED';
  if (!state.stage) return 'FLASH · READY';
  return 'FLASH · ' + state.stage.toUpperCase().replace(/_/g, ' ');
}

export type FlashEvent = { type: 'progress'; payload: FlashProgress } | { type: 'done'; payload: FlashDone };

// Events may arrive before flash_start has told us the job id: they wait here and are
// replayed once it is known; events of other jobs are dropped.
export class JobFilter {
  private jobId: string | null = null;
  private queue: FlashEvent[] = [];

  constructor(private readonly apply: (e: FlashEvent) => void) {}

  reset(): void {
    this.jobId = null;
    this.queue = [];
  }

  push(e: FlashEvent): void {
    if (this.jobId === null) this.queue.push(e);
    else if (e.payload.jobId === this.jobId) this.apply(e);
  }

  started(jobId: string): void {
    this.jobId = jobId;
    const waiting = this.queue;
    this.queue = [];
    for (const e of waiting) if (e.payload.jobId === jobId) this.apply(e);
  }
}
