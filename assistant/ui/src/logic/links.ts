// The short form of an app link shown on its button.
export function shortLink(url: string, phone: 'iphone' | 'android'): string {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return url;
  }
  const seg = u.pathname.split('/').filter(Boolean);
  if (phone === 'iphone') return `${u.host}/${seg[0] ?? ''}/…`;
  return `${u.host}/${seg[0] ?? ''}/…/${seg[3] ?? ''}`;
}
