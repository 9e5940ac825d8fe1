// What the shell hands to every screen.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Bridge } from '../bridge/client';
import type { Bootstrap, BoardStatus, LinkManifest, Progress, Screen, Step } from '../bridge/types';
import type { ErrorKind } from '../logic/errors';
import type { AdvanceOptions, ReturnMarker } from '../logic/progress';
import type { MascotState } from '../logic/mascot';

export interface StageReport { state: MascotState; percent?: number | null; say?: string | null }
export interface ShownError { kind: ErrorKind; retry?: () => void; actionLabel?: string }

export interface ShellApi {
  bridge: Bridge;
  bootstrap: Bootstrap;
  links: LinkManifest;
  progress: Progress;
  screen: Screen;
  portId: string;
  slot: HTMLElement | null;
  busy: boolean;
  saving: boolean;
  marker: ReturnMarker;
  status: BoardStatus | null;
  statusError: ErrorKind | null;
  refresh: number;
  nativeWindow: boolean;
  advance(options?: AdvanceOptions): Promise<void>;
  go(screen: Screen): void;
  back(): void;
  setBusy(busy: boolean): void;
  report(stage: StageReport): void;
  setError(error: ShownError | null): void;
  mask(text: string): string;
  choosePort(portId: string): void;
  choosePortClear(): void;
  setMarker(marker: ReturnMarker): void;
  saveProgress(progress: Progress): Promise<boolean>;
  resetAndGo(from: Step, to: Screen): Promise<void>;
  restart(): Promise<void>;
  setLinks(links: LinkManifest): void;
  setVerifiedCli(version: string): void;
  bumpRefresh(): void;
  firmwareFor(phone: string | null): Bootstrap['manifest']['firmware'][number] | undefined;
}

export const ShellContext = createContext<ShellApi | null>(null);

export function useShell(): ShellApi {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error('screen outside the shell');
  return shell;
}

