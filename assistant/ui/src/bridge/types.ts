// Records that cross the bridge. Keys are exactly the back end's.

export type Step =
  | 'welcome' | 'phone' | 'plug' | 'flash' | 'app' | 'pair' | 'phone-setup' | 'mcp' | 'verify';
export type Screen = Step | 'dashboard' | 'settings' | 'about';
export type Phone = 'iphone' | 'android';
export type LinkChoice = 'ble' | 'usb';

export interface Mark { done: boolean; skipped: boolean; at: string | null }
export interface Progress {
  phone: Phone | null;
  link: LinkChoice | null;
  steps: Partial<Record<Step, Mark>>;
  completedAt: string | null;
}

export interface Board { portId: string; label: string; vid?: number; pid?: number; mode?: string; serialNumber?: string | null }
export interface FirmwareEntry { target: Phone; version: string; upstreamCommit: string; size: number }
export interface Manifest { firmware: FirmwareEntry[]; cli: { version: string } }
export interface Resume { boards: Board[]; cli: boolean; paired: boolean }
export interface Bootstrap {
  progress: Progress;
  manifest: Manifest;
  homeDir: string;
  platform: string;
  version: string;
  verifiedCliVersion: string | null;
  mock: boolean;
  resume: Resume | null;
}
export interface LinkManifest {
  version: number;
  source: string;
  updatedAt: string;
  links: { iphone: string; android: string; docs: string; source: string };
}
export interface BoardStatus {
  reachable: boolean;
  paired: boolean;
  boardId: string | null;
  name: string | null;
  firmware: string | null;
  mirroring: boolean;
  frozen: boolean;
  busy: boolean;
  hid: { usb: boolean; ble: boolean };
  via: string | null;
  network: string | null;
}
export interface AppError { kind: string; detail: string }
export interface FlashProgress { jobId: string; stage: string; percent: number }
export interface FlashDone { jobId: string; ok: boolean; firmwareVersion?: string; error?: AppError }
export interface PairDevice { id: string; name: string; paired: boolean }
export interface PairResult { boardId: string; name: string }
export interface CliInstall { path: string; version: string }
export interface Screenshot { pngBase64: string; width: number; height: number }
export type ClientId = 'claude-code' | 'claude-desktop' | 'codex' | 'cursor' | string;
export interface AgentClient { id: ClientId; installed: boolean; connected: boolean; managed: boolean; configPath: string }
export interface ConfigPatch { clientId: ClientId; path: string; before: string; after: string; removeFile?: boolean; link?: string; error?: AppError | null }
export interface ApplyResult { clientId: ClientId; ok: boolean; backupPath?: string | null; error?: AppError | null }

// Every command with its arguments and result.
export interface Commands {
  app_bootstrap: [Record<string, never>, Bootstrap];
  devices_list: [Record<string, never>, Board[]];
  device_select: [{ portId: string; automatic?: boolean }, Board];
  flash_start: [{ portId: string; target: Phone }, { jobId: string }];
  flash_cancel: [{ jobId: string }, null];
  cli_install: [Record<string, never>, CliInstall];
  board_devices: [Record<string, never>, PairDevice[]];
  board_pair: [{ deviceId?: string }, PairResult];
  board_unpair: [Record<string, never>, null];
  board_status: [Record<string, never>, BoardStatus];
  board_wifi_join: [{ ssid: string; password: string }, { via: string }];
  board_hid_mode: [{ mode: LinkChoice }, null];
  verify_screenshot: [Record<string, never>, Screenshot];
  verify_press_home: [Record<string, never>, null];
  mcp_detect: [Record<string, never>, AgentClient[]];
  mcp_preview: [{ clientIds: ClientId[] }, ConfigPatch[]];
  mcp_apply: [{ clientIds: ClientId[] }, ApplyResult[]];
  mcp_remove: [{ clientIds?: ClientId[] }, ApplyResult[]];
  mcp_restore_preview: [{ clientIds: ClientId[] }, ConfigPatch[]];
  mcp_restore_backup: [{ clientId: ClientId }, null];
  mcp_generic_snippet: [Record<string, never>, { json: string }];
  links_get: [Record<string, never>, LinkManifest];
  links_refresh: [Record<string, never>, LinkManifest];
  progress_save: [{ progress: Progress }, null];
  progress_reset: [Record<string, never>, null];
  diag_export: [Record<string, never>, { zipPath: string }];
  open_external: [{ linkId: string; expectedUrl?: string }, null];
}
export type Command = keyof Commands;

export interface Events {
  'flash://progress': FlashProgress;
  'flash://done': FlashDone;
  'device://changed': Board[];
  'device://error': AppError;
  'board://status': BoardStatus;
}
export type EventName = keyof Events;
