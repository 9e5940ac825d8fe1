// Error kinds the page knows, with their messages and actions. Any other kind is
// shown as "internal". Messages are chosen by kind alone; the one detail ever shown is
// where a configuration file fails to parse, beside that file's path.

export const ERROR_TEXTS = {
  no_device: ['还没有找到开发板。', '重新检测'],
  multiple_devices: ['发现多块设备，需要你指定目标。', '重新选择'],
  unsupported_chip: ['这块板的芯片或闪存不受支持，请使用至少 8 MB 闪存的 ESP32-S3。', '更换开发板后重试'],
  port_busy: ['其他程序正在使用这个串口。', '关闭串口工具后重试'],
  driver_missing: ['电脑缺少这个设备的串口驱动。', '安装驱动后重新检测'],
  cable_or_disconnect: ['与开发板的连接中断了。', '重新插线后重试'],
  bootloader_timeout: ['开发板还没有进入下载模式。', '按住 BOOT 再插线后重试'],
  checksum_mismatch: ['内置资源校验失败，请重新取得完整安装包。', '重新校验'],
  flash_failed: ['固件刷写未能完成。', '重新刷写'],
  flash_cancelled: ['刷写已取消。', '重新开始刷写'],
  bluetooth_denied: ['蓝牙访问被拒绝，请在系统设置中允许鲁迪助手使用蓝牙。', '已允许，重试'],
  bluetooth_off: ['电脑蓝牙已关闭。', '开启蓝牙后重试'],
  pair_window_closed: ['板子只在通电后的 3 分钟内接受配对。把它拔下来再插上，我会自动重试。', '再次扫描'],
  not_paired: ['电脑还没有与这块板配对。', '重新配对'],
  board_busy: ['手机应用正在使用开发板，请稍候。', '再次尝试'],
  bluetooth_slots_held: ['板子的蓝牙名额被占了，多半是这台电脑把它当成蓝牙键盘连上了。到电脑的蓝牙设置里找到这块板子，选「忽略此设备」，再把板子拔下来重新插上。', '已忽略，再次尝试'],
  not_mirroring: ['手机可能锁屏了，或者屏幕共享断开了。', '重新截图'],
  pointer_not_found: ['我在手机画面里找不到鼠标指针。确认手机已解锁、辅助触控已打开（屏幕上有一个圆形小指针），屏幕镜像还连着开发板。', '再试一次'],
  assistive_menu_missing: ['我要靠屏幕上的辅助触控圆钮回主屏，但没找到它，或者它的菜单里没有「主屏幕」。到手机的 设置 › 辅助功能 › 触控 › 辅助触控，打开「始终显示菜单」，并保留菜单第一层里的「主屏幕」。', '已打开，再试一次'],
  decoder_missing: ['截图解码器无法使用。', '重新校验安装'],
  wifi_join_failed: ['开发板没能加入 Wi-Fi。', '检查网络后重试'],
  config_unparseable: ['现有配置无法解析，已保留原文件。', '重新预览'],
  config_write_failed: ['配置未能安全写入，文件可能已变化。', '重新预览'],
  client_not_installed: ['没有检测到这个客户端。', '重新检测'],
  android_screen_unsupported: ['内置 CLI 版本暂不支持安卓共享画面。', '返回手机设置'],
  internal: ['这一步未能完成。', '重试'],
  port_permission: ['当前用户没有打开这个串口的权限。Linux 上请把自己加入 dialout 组（sudo usermod -aG dialout $USER），注销后重新登录；或为开发板的 USB ID 303a:1001 和 303a:841f 添加一条 udev 规则。', '已设置，重新检测'],
} as const;

export type ErrorKind = keyof typeof ERROR_TEXTS;

export function normalizeKind(kind: unknown): ErrorKind {
  return typeof kind === 'string' && Object.prototype.hasOwnProperty.call(ERROR_TEXTS, kind)
    ? (kind as ErrorKind)
    : 'internal';
}

// The kind of anything a failed call or event may hand over.
export function kindOf(failure: unknown): ErrorKind {
  if (failure && typeof failure === 'object' && 'kind' in failure) return normalizeKind((failure as { kind: unknown }).kind);
  return 'internal';
}

export function errorMessage(kind: ErrorKind): string {
  return ERROR_TEXTS[kind][0];
}
export function errorAction(kind: ErrorKind): string {
  return ERROR_TEXTS[kind][1];
}

// What the mascot says about a kind when the screen has no line of its own: the one
// thing to do next, in a few words. Kinds without an entry get the general hint.
const ERROR_SAY: Partial<Record<ErrorKind, string>> = {
  not_mirroring: '解锁手机，重新开启屏幕共享。',
  wifi_join_failed: '检查 2.4 GHz 网络名称和密码，确认路由器允许设备互相访问。',
  pair_window_closed: '把板子拔下来再插上就行，我一看到它就重新扫描。',
  bootloader_timeout: '按住板子上的 BOOT 键再插线，插好后松开。',
  cable_or_disconnect: '看看数据线两头插牢没有，再插一次试试。',
  board_busy: '手机上的 App 正在用板子，稍等一下我再试。',
  port_busy: '先关掉正在用这个串口的程序（串口监视器之类），再试一次。',
  no_device: '把板子插到电脑上，我一看到它就继续。',
  unsupported_chip: '换一块至少 8 MB 闪存的 ESP32-S3 再来。',
  bluetooth_off: '打开电脑的蓝牙，再试一次。',
  bluetooth_denied: '在系统设置里允许鲁迪助手使用蓝牙，再试一次。',
  config_unparseable: '那个配置文件我读不懂，原文件一个字没动。可以先用手动配置。',
  config_write_failed: '那个配置文件刚才没写成，原文件没动。重新预览一次再写。',
};

export function errorSay(kind: ErrorKind): string | null {
  return ERROR_SAY[kind] ?? null;
}
