import { describe, expect, it } from 'vitest';
import { exportProblem, exportDefaultPath, exportNotice, exportEntrySub, importEntrySub, importChoices, importNotice } from '../../src/logic/transfer.js';

describe('export', () => {
  it.each([
    [[], 'langespasswort', 'langespasswort', 'Bitte mindestens ein Kraftwerk auswählen.'],
    [['1'], 'kurz', 'kurz', 'Das Passwort muss mindestens 8 Zeichen lang sein.'],
    [['1'], 'langespasswort', 'anderes', 'Die beiden Passwörter stimmen nicht überein.'],
    [['1'], 'langespasswort', 'langespasswort', null],
  ])('ids %j', (ids, pw, pw2, problem) => {
    expect(exportProblem(ids, pw, pw2)).toBe(problem);
  });

  it('proposes a file name', () => {
    expect(exportDefaultPath([{ name: 'Nord/Süd' }])).toBe('Nord_Süd.vantiro');
    expect(exportDefaultPath([{ name: 'a' }, { name: 'b' }])).toBe('Vantiro Kraftwerke.vantiro');
    expect(exportDefaultPath([{ name: 'A::B' }])).toBe('A_B.vantiro');
  });

  it('counts plants, visualisations and cameras', () => {
    expect(exportNotice(1, '/x/a.vantiro')).toBe('1 Kraftwerk exportiert: /x/a.vantiro\nDas Passwort bitte getrennt von der Datei weitergeben.');
    expect(exportNotice(2, 'b')).toMatch(/^2 Kraftwerke exportiert: b\n/);
    expect(exportEntrySub({ vncHost: 'h', vncPort: 1, visus: [{}], cameras: [{}, {}] })).toBe('VNC h:1 · +1 Visualisierung · 2 Kameras');
    expect(importEntrySub({ vncHost: 'h', vncPort: 1, visus: 2, cameras: 0, hasPassword: true })).toBe('VNC h:1 · +2 Visualisierungen · mit Kennwörtern');
  });
});

describe('import', () => {
  it('skips unticked and invalid rows and keeps rows without a choice', () => {
    const choices = importChoices([
      { index: 0, ticked: true, disabled: false, choice: null },
      { index: 1, ticked: false, disabled: false, choice: 'replace' },
      { index: 2, ticked: true, disabled: true, choice: null },
      { index: 3, ticked: true, disabled: false, choice: 'replace' },
    ]);
    expect(choices).toEqual([
      { index: 0, action: 'keep' },
      { index: 1, action: 'skip' },
      { index: 2, action: 'skip' },
      { index: 3, action: 'replace' },
    ]);
  });

  it('lists only the counts that are not zero', () => {
    expect(importNotice({ added: 2, replaced: 0, skipped: 1 })).toBe('Import abgeschlossen: 2 neu angelegt, 1 übersprungen.');
  });
});
