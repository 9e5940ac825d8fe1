// Replaces the user's home folder by "~" wherever a shown path or JSON text names it.

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The home as it appears inside a JSON string (quotes, backslashes, controls escaped).
function jsonEscaped(home: string): string {
  return JSON.stringify(home).slice(1, -1);
}

export function makeMasker(homeDir: string, platform: string): (text: string) => string {
  const windows = platform === 'windows';
  const trimmed = windows ? homeDir.replace(/[\\/]+$/, '') : homeDir.replace(/\/+$/, '');
  if (trimmed === '' && !windows) {
    // The home is "/" itself: only a leading slash can be said to be "in" it.
    return (text) => (text.startsWith('/') ? '~' + text : text);
  }
  if (trimmed === '') return (text) => text;
  const forms = new Set<string>([trimmed, jsonEscaped(trimmed)]);
  if (windows) {
    for (const f of [...forms]) {
      forms.add(f.replace(/\\/g, '/'));
      forms.add(f.replace(/\//g, '\\'));
      forms.add(jsonEscaped(f.replace(/\//g, '\\')));
    }
  }
  const alternatives = [...forms].sort((a, b) => b.length - a.length).map(escapeRegExp).join('|');
  const before = windows ? `^|(?<=["'\`;])` : `^|(?<=["'\`:])`;
  const after = windows ? `(?=$|["'\`\\\\/;])` : `(?=$|["'\`/:])`;
  const pattern = new RegExp(`(?:${before})(?:${alternatives})${after}`, windows ? 'gi' : 'g');
  return (text) => text.replace(pattern, '~');
}
