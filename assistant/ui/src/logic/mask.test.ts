import { describe, expect, it } from 'vitest';
import { makeMasker } from './mask';

describe('path masking', () => {
  it.each([
    ['plain path', '/Users/ann', '/Users/ann/.cursor/mcp.json', '~/.cursor/mcp.json'],
    ['the home alone', '/Users/ann', '/Users/ann', '~'],
    ['trailing slash on the home', '/Users/ann/', '/Users/ann/.codex/config.toml', '~/.codex/config.toml'],
    ['a longer name is not the home', '/Users/ann', '/Users/anna/x', '/Users/anna/x'],
    ['inside a JSON text', '/Users/ann', '{"command":"/Users/ann/.rudix-assistant/bin/tapline"}', '{"command":"~/.rudix-assistant/bin/tapline"}'],
    ['after a colon', '/Users/ann', 'PATH=/bin:/Users/ann/bin', 'PATH=/bin:~/bin'],
    ['not in the middle of a word', '/Users/ann', 'x/Users/ann/y', 'x/Users/ann/y'],
    ['every occurrence', '/Users/ann', '"/Users/ann/a" "/Users/ann/b"', '"~/a" "~/b"'],
    ['a home needing JSON escapes, raw', '/home/a"b\\c', '/home/a"b\\c/.claude.json', '~/.claude.json'],
    ['a home needing JSON escapes, in JSON', '/home/a"b\\c', JSON.stringify({ p: '/home/a"b\\c/.claude.json' }), '{"p":"~/.claude.json"}'],
    ['regex characters in the home', '/home/a.b+(c)', '/home/a.b+(c)/f and /home/aXb+(c)/f', '~/f and /home/aXb+(c)/f'],
    ['home at the root', '/', '/etc/hosts', '~/etc/hosts'],
  ])('%s', (_n, home, text, want) => {
    expect(makeMasker(home, 'macos')(text)).toBe(want);
  });
  it.each([
    ['both slash styles, any case', 'C:\\Users\\Ann', 'c:/users/ann/.cursor/mcp.json', '~/.cursor/mcp.json'],
    ['after a semicolon', 'C:\\Users\\Ann', 'a;C:\\Users\\Ann\\bin', 'a;~\\bin'],
    ['escaped in JSON', 'C:\\Users\\Ann', '{"p":"C:\\\\Users\\\\Ann\\\\x"}', '{"p":"~\\\\x"}'],
  ])('windows: %s', (_n, home, text, want) => {
    expect(makeMasker(home, 'windows')(text)).toBe(want);
  });
});
