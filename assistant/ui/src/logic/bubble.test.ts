import { describe, expect, it } from 'vitest';
import { bubbleText } from './bubble';
import { errorSay } from './errors';

const base = { problemSay: null, screenSay: null, defaultSay: 'default', genericHint: 'generic' };

describe('bubbleText', () => {
  it.each([
    ['no error: the screen default', { ...base, error: null }, 'default'],
    ['no error: the screen line', { ...base, error: null, screenSay: 'screen' }, 'screen'],
    ['the screen line for its problem wins', { ...base, error: 'not_mirroring' as const, problemSay: '解锁手机，重新开启屏幕共享。' }, '解锁手机，重新开启屏幕共享。'],
    ['else the kind carries its own line', { ...base, error: 'wifi_join_failed' as const }, '检查 2.4 GHz 网络名称和密码，确认路由器允许设备互相访问。'],
    ['a kind without a line: the general hint', { ...base, error: 'internal' as const }, 'generic'],
    ['an error hides the running screen line', { ...base, error: 'internal' as const, screenSay: '这一分钟别拔线，也别合上电脑。' }, 'generic'],
  ])('%s', (_name, input, expected) => {
    expect(bubbleText(input)).toBe(expected);
  });

  it('every flash failure kind has a line of its own', () => {
    for (const kind of ['unsupported_chip', 'bootloader_timeout', 'cable_or_disconnect', 'port_busy', 'no_device'] as const) {
      expect(errorSay(kind)).toBeTruthy();
    }
  });
});
