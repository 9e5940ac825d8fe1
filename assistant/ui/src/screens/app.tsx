import { useEffect, useState } from 'preact/hooks';
import { kindOf } from '../logic/errors';
import { shortLink } from '../logic/links';
import { T } from '../i18n/zh-CN';
import { Heading, Primary, Rows } from '../ui/parts';
import { Qr } from '../ui/Qr';
import { useShell } from '../ui/shell';

export function AppInstall() {
  const shell = useShell();
  const phone = shell.progress.phone ?? 'iphone';
  const [link, setLink] = useState(shell.links.links[phone]);

  useEffect(() => {
    shell.report({ state: 'waiting' });
    let alive = true;
    shell.bridge.invoke('links_refresh').then(
      (table) => {
        if (!alive) return;
        shell.setLinks(table);
        if (table.links?.[phone]) setLink(table.links[phone]);
      },
      () => {},  // the start-up link stays
    );
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const open = async () => {
    try {
      await shell.bridge.invoke('open_external', { linkId: phone, expectedUrl: link });
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void open() });
    }
  };

  const rows = (phone === 'iphone' ? T.app.rowsIphone : T.app.rowsAndroid).map(([title, detail]) => ({ title, detail }));
  return (
    <section class="screen app-install">
      <Heading kicker={'第 5 步' + (phone === 'iphone' ? T.app.later : '')} lines={[T.app.title]} />
      <div class="qr-block">
        <Qr text={link} />
        <button class="link-button" data-testid="app-link" onClick={() => void open()}>{shortLink(link, phone)}</button>
      </div>
      <Rows rows={rows} />
      {phone === 'android' && (
        <details class="fold">
          <summary>{T.app.unknownSourcesFold}</summary>
          <div class="mock-switch"><span>{T.app.unknownSources}</span><span class="toggle on" aria-hidden="true" /></div>
        </details>
      )}
      {phone === 'iphone' && (
        <button class="secondary" onClick={() => void shell.advance({ skip: true })}>{T.app.skipLater}</button>
      )}
      <Primary onClick={() => void shell.advance()}>{T.app.installed}</Primary>
    </section>
  );
}
