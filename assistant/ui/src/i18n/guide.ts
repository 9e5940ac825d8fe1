// The phone-setup guide: one mock phone page per step.
export interface GuideStep {
  prefix: string; accent: string; suffix: string;
  row: string; path: string; page: string; crumb: string; item: string; action: string;
  tips: [string, string];
}

export const GUIDE: Record<string, GuideStep> = {
  assist: {
    prefix: '打开', accent: '辅助触控', suffix: '，屏幕上会出现一个圆形小按钮。',
    row: '辅助触控', path: '设置 › 辅助功能 › 触控 › 辅助触控', page: '辅助触控', crumb: '触控', item: '辅助触控', action: '我已打开辅助触控',
    tips: ['打开后屏幕边上会出现一个半透明的圆钮。', '找不到的话，在设置里搜索「辅助触控」。'],
  },
  ble: {
    prefix: '在蓝牙里连上', accent: '板子', suffix: '，让它当鼠标键盘。',
    row: '{{board}}', path: '设置 › 蓝牙', page: '蓝牙', crumb: '设置', item: '{{board}}', action: '我已连上蓝牙',
    tips: ['在「其他设备」里点板子的名字。', '连不上时，把板子拔下再插上，然后重试。'],
  },
  usb: {
    prefix: '把板子', accent: '插到手机上', suffix: '，手机会把它当成键盘鼠标。',
    row: 'USB 键盘鼠标', path: '手机底部接口', page: 'USB', crumb: '设置', item: 'USB 配件', action: '我已插好',
    tips: ['用 USB-C 转接头连接手机和板子。', '手机询问是否允许配件时，选「允许」。'],
  },
  mirror: {
    prefix: '打开控制中心，', accent: '屏幕镜像', suffix: '到板子。',
    row: '{{board}}', path: '控制中心 › 屏幕镜像', page: '屏幕镜像', crumb: '控制中心', item: '{{board}}', action: '我已开始镜像',
    tips: ['从右上角向下轻扫打开控制中心。', '列表里没有板子时，确认手机和电脑离板子都不远。'],
  },
  androidPair: {
    prefix: '在 App 里', accent: '配对板子', suffix: '。',
    row: '配对开发板', path: 'Orvena AI › 设备', page: '设备', crumb: 'Orvena AI', item: '配对开发板', action: '我已配对',
    tips: ['打开 App，按提示允许蓝牙。', '配对窗口只在板子通电后的 3 分钟内打开。'],
  },
  androidNetwork: {
    prefix: '让手机和电脑在', accent: '同一个 Wi-Fi', suffix: '里。',
    row: 'Wi-Fi', path: '设置 › 网络', page: 'Wi-Fi', crumb: '设置', item: '家里的 Wi-Fi', action: '已在同一网络',
    tips: ['访客网络通常不允许设备互相访问。', '关掉手机上的 VPN 再试。'],
  },
  androidToggle: {
    prefix: '在 App 里打开', accent: '屏幕共享', suffix: '开关。',
    row: '屏幕共享', path: 'Orvena AI › 设置', page: '设置', crumb: 'Orvena AI', item: '屏幕共享', action: '我已打开开关',
    tips: ['开关在 App 的设置页。', '系统可能要求允许 App 在后台运行。'],
  },
  androidStart: {
    prefix: '点', accent: '开始共享', suffix: '。',
    row: '开始共享', path: 'Orvena AI › 首页', page: '首页', crumb: 'Orvena AI', item: '开始共享', action: '我已开始共享',
    tips: ['首页的大按钮。', '共享时通知栏会有一个图标。'],
  },
  androidConsent: {
    prefix: '在系统弹窗里', accent: '允许录屏', suffix: '。',
    row: '立即开始', path: '系统弹窗', page: '录屏', crumb: '系统', item: '立即开始', action: '我已允许',
    tips: ['选择「整个屏幕」。', '弹窗消失了就回到 App 再点一次开始共享。'],
  },
};

export const WIFI_FORM = { title: '让板子加入家里的 Wi-Fi', hint: '只支持 2.4 GHz 网络。密码只交给板子，不会保存在电脑上。' };
