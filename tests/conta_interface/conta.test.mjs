// Under node: the account screens' shared rules (error bodies and texts, e-mail shape, initials,
// accepted photos) and the demonstration account backend's scripted behaviour and data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const ui = process.env.ONDIX_UI_DIR ?? join(import.meta.dirname, '..', '..', 'ui');
const carregar = (arquivo) => import(pathToFileURL(join(ui, 'src', 'conta', arquivo)).href);
const { normalizarErro, textoErro, formaEmail, inicialDoNome, fotoValida } = await carregar('comum.js');
globalThis.window ??= globalThis;
const { AccountBackendMock, historicoInicial, codigosRecuperacao, ordenarAgenda } = await carregar('backend_mock.js');

test('erros: só os 23 códigos passam, tempo de espera só positivo, textos padrão', () => {
  const casos = [
    [{ codigo: 'two_factor_locked' }, { codigo: 'unknown' }, 'Algo deu errado. Tente de novo em instantes.'],
    ['ponte fechada', { codigo: 'unknown' }, 'Algo deu errado. Tente de novo em instantes.'],
    [undefined, { codigo: 'unknown' }, 'Algo deu errado. Tente de novo em instantes.'],
    [{ codigo: 42 }, { codigo: 'unknown' }, 'Algo deu errado. Tente de novo em instantes.'],
    [{ codigo: 'rate_limited', tentarEmSecs: 0 }, { codigo: 'rate_limited' }, 'Muitas tentativas. Tente de novo em 60 s.'],
    [{ codigo: 'rate_limited', tentarEmSecs: -5 }, { codigo: 'rate_limited' }, 'Muitas tentativas. Tente de novo em 60 s.'],
    [{ codigo: 'rate_limited', tentarEmSecs: 42 }, { codigo: 'rate_limited', tentarEmSecs: 42 }, 'Muitas tentativas. Tente de novo em 42 s.'],
    [{ codigo: 'dois_fatores_bloqueado', tentarEmSecs: 900 }, { codigo: 'dois_fatores_bloqueado', tentarEmSecs: 900 },
      'A verificação em duas etapas foi bloqueada por excesso de tentativas. Use um código de recuperação ou tente de novo em 15 min.'],
    [{ codigo: 'dois_fatores_bloqueado', tentarEmSecs: '900' }, { codigo: 'dois_fatores_bloqueado' },
      'A verificação em duas etapas foi bloqueada por excesso de tentativas. Use um código de recuperação.'],
    [{ codigo: 'senha_incorreta' }, { codigo: 'senha_incorreta' }, 'Senha atual incorreta.'],
    [{ codigo: 'contact_limit' }, { codigo: 'contact_limit' }, 'A agenda chegou ao limite de 500 computadores. Exclua algum para adicionar outro.'],
    [{ codigo: 'group_limit' }, { codigo: 'group_limit' }, 'Limite de 100 grupos atingido.'],
    [{ codigo: 'linked_elsewhere' }, { codigo: 'linked_elsewhere' }, 'Algo deu errado. Tente de novo em instantes.'],
    [{ codigo: 'sem_conexao', tentarEmSecs: 3 }, { codigo: 'sem_conexao', tentarEmSecs: 3 },
      'Não foi possível falar com o servidor do Ondix Viewer. Confira a conexão com a internet.'],
  ];
  for (const [bruto, normal, texto] of casos) {
    assert.deepEqual(normalizarErro(bruto), normal, JSON.stringify(bruto));
    assert.equal(textoErro(bruto), texto, JSON.stringify(bruto));
  }
});

test('forma do e-mail, inicial do nome e fotos aceitas', () => {
  const emails = [['  ana@exemplo.com ', true], ['a@b.c', true], ['ana@exemplo', false], ['ana exemplo@x.com', false],
    ['@exemplo.com', false], ['ana@@exemplo.com', false], ['', false], ['ana@exemplo.com.', true]];
  for (const [e, ok] of emails) assert.equal(formaEmail(e), ok, e);
  const iniciais = [['  ébano', 'É'], ['', '?'], ['   ', '?'], ['\u202eíris', 'Í'], ['😀 feliz', '😀'], [null, '?'], ['istanbul', 'I']];
  for (const [n, i] of iniciais) assert.equal(inicialDoNome(n), i, String(n));
  const fotos = [['data:image/png;base64,iVBORw0KGgo=', true], ['data:image/webp;base64,UklGR+/=', true],
    ['data:image/jpeg;base64,/9j/', true], ['data:image/gif;base64,R0lGODlh', false], ['https://exemplo.com/a.png', false],
    ['data:image/png;base64,', false], ['data:image/png;base64,abc"><script>', false], [null, false]];
  for (const [f, ok] of fotos) assert.equal(fotoValida(f), ok, String(f));
});

test('dados da demonstração: 43 sessões pelas fórmulas, códigos de recuperação fixos, ordem da agenda', () => {
  const agora = 1_800_000_000;
  const h = historicoInicial(agora);
  assert.equal(h.length, 43);
  assert.deepEqual(h[0], {
    sessionId: '00000000-0000-4000-8000-000000001000', deId: 615204873, deNome: 'NOTEBOOK-ANA', paraId: 482915307,
    paraNome: 'ESCRITORIO-01', inicio: agora - 1500, conectadaEm: agora - 1494, fimEm: null, motivoFim: null,
  });
  // Entry 4: pair (12 + 1) mod 7 = 6, "rejected", never connected, 7200 + 4 × 1.7 × 3600 s before entry 3.
  assert.equal(h[4].deId, 482915307);
  assert.equal(h[4].paraId, 558302716);
  assert.equal(h[4].motivoFim, 'rejected');
  assert.equal(h[4].conectadaEm, null);
  assert.equal(h[4].fimEm, h[4].inicio + 30);
  assert.equal(h[3].inicio - h[4].inicio, Math.round(3600 * (2 + ((7 * 3) % 11) * 1.7)));
  assert.equal(h[2].motivoFim, 'peer_disconnected');
  assert.equal(h[2].fimEm, h[2].inicio + 2820);
  assert.equal(h[2].paraNome, 'MACBOOK-ANA');
  assert.equal(h[42].sessionId, '00000000-0000-4000-8000-000000001042');
  for (let a = 1; a < 43; a++) assert.ok(h[a].inicio < h[a - 1].inicio, `mais nova primeiro (${a})`);

  const codigos = codigosRecuperacao();
  assert.equal(codigos.length, 10);
  assert.deepEqual(codigosRecuperacao(), codigos);
  for (const c of codigos) assert.match(c, /^[2-9A-HJKMNP-Z]{5}-[2-9A-HJKMNP-Z]{5}$/);
  assert.equal(new Set(codigos).size, 10);

  const lista = ordenarAgenda([{ nome: 'Éder', deviceId: 3 }, { nome: 'eder', deviceId: 1 }, { nome: 'Clínica', deviceId: 9 }, { nome: 'clinica b', deviceId: 2 }]);
  assert.deepEqual(lista.map((c) => c.deviceId), [9, 2, 1, 3]);
});

const novo = (consulta = '') => new AccountBackendMock(new URLSearchParams(`rapido=1&fotosAgenda=sem&${consulta}`));
const falha = async (promessa) => {
  try {
    await promessa;
  } catch (e) {
    return e;
  }
  assert.fail('devia falhar');
};

test('backend de demonstração: entrada com as palavras do e-mail, segunda etapa e seus códigos', async () => {
  const b = novo();
  assert.equal(b.tipo, 'mock');
  assert.deepEqual(await b.estado(), { logado: false });
  assert.deepEqual(await falha(b.entrar('x.offline@exemplo.com', 'frase secreta')), { codigo: 'sem_conexao' });
  assert.deepEqual(await falha(b.entrar('LIMITE@exemplo.com', 'frase secreta')), { codigo: 'rate_limited', tentarEmSecs: 42 });
  assert.deepEqual(await falha(b.entrar('ana@exemplo.com', '12345')), { codigo: 'invalid_request' });
  assert.deepEqual(await falha(b.entrar('ana@exemplo.com', 'errada!')), { codigo: 'invalid_credentials' });
  assert.deepEqual(await falha(b.confirmarCodigo('123456')), { codigo: 'challenge_expired' });

  const etapa = await b.entrar('  Pessoa.2FA@Exemplo.com ', 'frase secreta');
  assert.equal(etapa.etapa, 'dois_fatores');
  assert.ok(etapa.expiraEm > Date.now() + 290000);
  assert.deepEqual(await falha(b.confirmarCodigo('000000')), { codigo: 'invalid_code' });
  assert.deepEqual(await falha(b.confirmarCodigo('12345')), { codigo: 'invalid_code' });
  assert.deepEqual(await falha(b.confirmarCodigo('222222')), { codigo: 'dois_fatores_bloqueado', tentarEmSecs: 900 });
  assert.deepEqual(await falha(b.confirmarCodigo('111111')), { codigo: 'challenge_expired' });
  assert.deepEqual(await falha(b.confirmarCodigo('654321')), { codigo: 'challenge_expired' }, 'a etapa pendente se foi');

  await b.entrar('pessoa.2fa@exemplo.com', 'frase secreta');
  const eventos = [];
  b.on('estado', (e) => eventos.push(e));
  const conta = await b.confirmarCodigo('ABCDE 23456');
  assert.deepEqual(conta, { logado: true, email: 'pessoa.2fa@exemplo.com', doisFatores: true, nome: 'Ana Souza' });
  await Promise.resolve();
  assert.deepEqual(eventos, [conta]);
});

test('backend de demonstração: eventos numa microtarefa, depois da chamada; cópias independentes', async () => {
  const b = novo('conta=logado');
  const recebidos = [];
  const desfazer = b.on('dispositivos', (l) => recebidos.push(l));
  window.oxConta.online(903118442, true);
  assert.equal(recebidos.length, 0, 'nada chega dentro da chamada');
  await Promise.resolve();
  assert.equal(recebidos.length, 1);
  assert.equal(recebidos[0].find((d) => d.deviceId === 903118442).online, true);
  recebidos[0][0].nome = 'mexido';
  assert.equal((await b.dispositivos())[0].nome, 'ESCRITORIO-01');
  desfazer();
  window.oxConta.online(903118442, false);
  await Promise.resolve();
  assert.equal(recebidos.length, 1, 'nada depois de desfazer');
  clearInterval(b.timers.dispositivos);
});

test('backend de demonstração: agenda, grupos, histórico, vínculo e foto', async () => {
  const b = novo('conta=logado&este=livre&vinculo=outra');
  assert.equal((await b.agenda()).length, 7);
  const par = await b.adicionarContato(123456788, '  Caixa\u200b 2 ', null);
  assert.equal(par.online, true);
  assert.equal(par.nome, 'Caixa 2');
  assert.equal((await b.adicionarContato(123456789, 'Caixa 3', 'cliente1')).grupo, 'Cliente1');
  assert.equal((await b.adicionarContato(223456789, 'Caixa 4')).online, false);
  assert.deepEqual(await falha(b.adicionarContato(123456789, 'De novo')), { codigo: 'contact_exists' });
  assert.deepEqual(await falha(b.adicionarContato(323456789, 'Loja offline')), { codigo: 'sem_conexao' });
  assert.deepEqual(await falha(b.adicionarContato(323456789, 'a\tb')), { codigo: 'invalid_request' });
  assert.deepEqual(await falha(b.adicionarContato(323456789, 'x'.repeat(81))), { codigo: 'invalid_request' });

  let lista = await b.renomearGrupo('Cliente1', 'cliente1');
  assert.deepEqual([...new Set(lista.map((c) => c.grupo).filter(Boolean))].sort(), ['Clínica Bem-Estar', 'cliente1']);
  lista = await b.renomearGrupo('cliente1', 'CLÍNICA BEM-ESTAR');
  assert.equal(lista.filter((c) => c.grupo === 'Clínica Bem-Estar').length, 6);
  assert.deepEqual(await falha(b.renomearGrupo('não existe', 'x')), { codigo: 'not_found' });
  assert.deepEqual(await falha(b.desfazerGrupo('Nenhum')), { codigo: 'not_found' });
  lista = await b.desfazerGrupo(' clínica bem-estar ');
  assert.equal(lista.filter((c) => c.grupo).length, 0);
  const renomeado = await b.renomearContato(123456789, 'Caixa três', { grupo: 'Lojas' });
  assert.equal(renomeado.grupo, 'Lojas');
  assert.equal('grupo' in (await b.renomearContato(123456789, 'Caixa três', { grupo: null })), false);
  assert.deepEqual(await falha(b.renomearContato(999999999, 'x')), { codigo: 'not_found' });

  assert.equal((await b.historico(0, 0)).sessoes.length, 1);
  const grande = await b.historico(500, 0);
  assert.equal(grande.sessoes.length, 43);
  assert.equal(grande.proximoOffset, null);
  assert.deepEqual((await b.historico(10, 30)).proximoOffset, 40);
  assert.equal((await b.historico(10, 40)).sessoes.length, 3);

  assert.deepEqual(await falha(b.vincularEste()), { codigo: 'linked_elsewhere' });
  assert.deepEqual(await falha(b.enviarFoto('R0lGODlh')), { codigo: 'invalid_photo' });
  assert.deepEqual(await falha(b.enviarFoto('/9j/' + 'A'.repeat(90000))), { codigo: 'photo_too_large' });
  const webp = btoa('RIFF\0\0\0\0WEBPVP8 ');
  assert.equal((await b.enviarFoto(` ${webp} `)).foto, `data:image/webp;base64,${webp}`);
  assert.deepEqual(await falha(b.definirNome('\u200b \u202e')), { codigo: 'invalid_request' });
  assert.equal((await b.definirNome(' Ana\u2066 Lima ')).nome, 'Ana Lima');

  await b.sair();
  assert.deepEqual(await falha(b.dispositivos()), { codigo: 'unauthorized' });
  clearInterval(b.timers.agenda);
});
