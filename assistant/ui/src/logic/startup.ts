// Start-up: load bootstrap and links together, drop what a restart can no longer
// trust, pick the board automatically when exactly one is there, save what changed.
import type { Bootstrap, LinkManifest, Progress, Screen, Board } from '../bridge/types';
import { currentScreen, resetFrom, resumeCheck } from './progress';

export interface StartupBridge {
  bootstrap(): Promise<Bootstrap>;
  links(): Promise<LinkManifest>;
  selectAutomatic(portId: string): Promise<Board>;
  save(progress: Progress): Promise<void>;
}

export interface Started {
  bootstrap: Bootstrap;
  links: LinkManifest;
  progress: Progress;
  screen: Screen;
  portId: string;
}

export async function startUp(bridge: StartupBridge): Promise<Started> {
  // The back end exists only once app_bootstrap has made it; asked at the same time,
  // links_get could be refused by the bridge, so it follows the bootstrap.
  const bootstrap = await bridge.bootstrap();
  const links = await bridge.links();
  const original = bootstrap.progress;
  let progress = original;
  let portId = '';
  const resume = bootstrap.resume;
  if (resume) {
    progress = resumeCheck(progress, { boardPresent: resume.boards.length > 0, cli: resume.cli, paired: resume.paired });
    if (currentScreen(progress) === 'flash') {
      if (resume.boards.length === 1) {
        const board = await bridge.selectAutomatic(resume.boards[0].portId);
        portId = board.portId;
      } else {
        progress = resetFrom(progress, 'plug');
      }
    }
  } else if (currentScreen(progress) === 'flash') {
    progress = resetFrom(progress, 'plug');
  }
  if (JSON.stringify(progress) !== JSON.stringify(original)) await bridge.save(progress);
  return { bootstrap: { ...bootstrap, progress }, links, progress, screen: currentScreen(progress), portId };
}
