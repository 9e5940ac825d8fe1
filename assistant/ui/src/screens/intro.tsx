import { useState } from 'preact/hooks';
import type { LinkChoice, Phone } from '../bridge/types';
import { T, fill } from '../i18n/zh-CN';
import { Heading, Primary } from '../ui/parts';
import { useShell } from '../ui/shell';

export function Welcome() {
  const shell = useShell();
  return (
    <section class="screen welcome">
      <Heading lines={[T.welcome.title1, <>{T.welcome.title2}<em>{T.welcome.accent}</em>{T.welcome.period}</>]} lead={T.welcome.lead} />
      <div class="cards">
        {T.welcome.cards.map(([name, hint], i) => (
          <div class="card" key={name}>
            <span class="card-tag">{fill(T.welcome.card, { number: String(i + 1).padStart(2, '0') })}</span>
            <strong>{name}</strong>
            <span>{hint}</span>
          </div>
        ))}
      </div>
      <Primary onClick={() => void shell.advance()}>{T.welcome.start}</Primary>
    </section>
  );
}

export function PhoneChoice() {
  const shell = useShell();
  const [phone, setPhone] = useState<Phone>(shell.progress.phone ?? 'iphone');
  const [link, setLink] = useState<LinkChoice>(shell.progress.link ?? 'ble');
  const card = (value: Phone, [name, tag, hint]: readonly string[]) => (
    <label class={`card choice ${phone === value ? 'selected' : ''}`}>
      <input type="radio" name="phone" value={value} checked={phone === value} onChange={() => setPhone(value)} />
      <strong>{name}</strong>
      <span class="card-tag">{tag}</span>
      <span>{hint}</span>
    </label>
  );
  return (
    <section class="screen phone">
      <Heading lines={[T.phone.title]} />
      <div class="cards two">
        {card('iphone', T.phone.iphone)}
        {card('android', T.phone.android)}
      </div>
      {phone === 'iphone' && (
        <fieldset class="switch">
          <legend>{T.phone.where}</legend>
          <label><input type="radio" name="link" checked={link === 'ble'} onChange={() => setLink('ble')} /> {T.phone.ble}</label>
          <label><input type="radio" name="link" checked={link === 'usb'} onChange={() => setLink('usb')} /> {T.phone.usb}</label>
        </fieldset>
      )}
      <Primary onClick={() => void shell.advance({ phone, link: phone === 'android' ? 'ble' : link })}>{T.phone.go}</Primary>
    </section>
  );
}
