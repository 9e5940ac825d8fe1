// Which mascot picture the stage shows, and how it turns between facings.
import type { Screen } from '../bridge/types';

export type Facing = 'front' | 'front34' | 'left' | 'back' | 'right' | 'right34';
export type Pose = 'cheer' | 'puzzled' | 'focused' | 'present';
export type Look = { kind: 'facing'; facing: Facing } | { kind: 'pose'; pose: Pose };
export type MascotState = 'idle' | 'waiting' | 'working' | 'success' | 'problem';

export const CYCLE: readonly Facing[] = ['front', 'front34', 'left', 'back', 'right', 'right34'];

const FACING: Record<Screen, Facing> = {
  welcome: 'front', phone: 'front34', plug: 'left', flash: 'back', app: 'right34', pair: 'right',
  'phone-setup': 'right34', mcp: 'front34', verify: 'front', dashboard: 'front', settings: 'front', about: 'front',
};

export function lookFor(screen: Screen, state: MascotState): Look {
  if (state === 'success') return { kind: 'pose', pose: 'cheer' };
  if (state === 'problem') return { kind: 'pose', pose: 'puzzled' };
  if (state === 'working' && screen !== 'flash') return { kind: 'pose', pose: 'focused' };
  if (state === 'idle' && (screen === 'welcome' || screen === 'dashboard' || screen === 'settings' || screen === 'about'))
    return { kind: 'pose', pose: 'present' };
  return { kind: 'facing', facing: FACING[screen] };
}

// The facings passed through, one per turn, going the shorter way round.
export function turnPath(from: Facing, to: Facing): Facing[] {
  const n = CYCLE.length;
  const a = CYCLE.indexOf(from), b = CYCLE.indexOf(to);
  const forward = (b - a + n) % n;
  const step = forward <= n - forward ? 1 : -1;
  const path: Facing[] = [];
  for (let i = a; i !== b; ) {
    i = (i + step + n) % n;
    path.push(CYCLE[i]);
  }
  return path;
}

// Frames from one look to the next: poses are entered from and left through "front".
export function transition(from: Look, to: Look): Look[] {
  const fromFacing: Facing = from.kind === 'facing' ? from.facing : 'front';
  const toFacing: Facing = to.kind === 'facing' ? to.facing : 'front';
  const frames: Look[] = [];
  if (from.kind === 'pose' && !(to.kind === 'pose' && to.pose === from.pose)) frames.push({ kind: 'facing', facing: 'front' });
  if (from.kind === 'pose' && to.kind === 'pose') {
    if (to.pose !== from.pose) frames.push(to);
    return frames;
  }
  for (const f of turnPath(fromFacing, toFacing)) frames.push({ kind: 'facing', facing: f });
  if (to.kind === 'pose') frames.push(to);
  return frames;
}

export const TURN_MS = 90;
