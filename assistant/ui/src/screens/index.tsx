import type { Screen } from '../bridge/types';
import { Welcome, PhoneChoice } from './intro';
import { Plug } from './plug';
import { Flash } from './flash';
import { AppInstall } from './app';
import { Pair } from './pair';
import { PhoneSetup } from './phoneSetup';
import { Mcp } from './mcp';
import { Verify } from './verify';
import { Dashboard, Settings, About } from './dashboard';

export function ScreenView({ screen }: { screen: Screen }) {
  switch (screen) {
    case 'welcome': return <Welcome />;
    case 'phone': return <PhoneChoice />;
    case 'plug': return <Plug />;
    case 'flash': return <Flash />;
    case 'app': return <AppInstall />;
    case 'pair': return <Pair />;
    case 'phone-setup': return <PhoneSetup />;
    case 'mcp': return <Mcp />;
    case 'verify': return <Verify />;
    case 'dashboard': return <Dashboard />;
    case 'settings': return <Settings />;
    case 'about': return <About />;
  }
}
