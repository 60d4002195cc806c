// The account scenarios: the sign-in form in each of its states, the account panel on each tab
// with its dialogs and errors, and the home screen with the account. Each waits for the account
// set-up first (it gives up when the set-up never comes) and then acts as the person would.
import { contaAtual } from '../conta/painel.js';
import { EMAIL_DEMO, desenharRetrato } from '../conta/backend_mock.js';
import { INICIO_HA_S, SESSAO_OFERTA, digitar, esperar, esperarPor } from './comum.js';

const SENHA_VALIDA = 'granito-lavandas-42';
const SENHA_FORTE = 'marmore-violetas-ao-luar-7';
const SEGUNDO_EMAIL = 'bruno.lima@exemplo.com.br';
const CONTATO_EXISTENTE = 903118442;
const CONTATO_COM_FOTO = 731406258;
const PARCEIRO_NOVO = 458221907;

// Scenario name → what it does once the set-up is there.
const SO_INICIO = new Set(['conta-inicio', 'conta-inicio-deslogado', 'conta-inicio-agenda', 'conta-inicio-agenda-sem-fotos',
  'conta-botao-foto']);

async function painel(conta, aba) {
  conta.abrir(aba);
  await esperarPor(() => !conta.tela.el.hidden);
}

const formulario = (conta) => conta.tela.formulario;

function enviarFormulario(f) {
  f?.form.requestSubmit();
}

// The sign-in form: mode, e-mail, password (and repeat), submitted or not.
async function entrar(conta, { modo = 'entrar', email = EMAIL_DEMO, senha = SENHA_VALIDA, repetir, enviar = false }) {
  await painel(conta);
  const f = formulario(conta);
  if (!f) return null;
  if (modo !== 'entrar') f.definirModo(modo);
  digitar(f.email.entrada, email);
  if (senha !== null) digitar(f.senha.entrada, senha);
  if (repetir !== undefined) digitar(f.repetir.entrada, repetir);
  if (enviar) enviarFormulario(f);
  return f;
}

// Signed in with an address that asks for the second step; waits for the code field.
async function segundoPasso(conta) {
  const f = await entrar(conta, { email: 'carla.2fa@exemplo.com.br', enviar: true });
  if (!f) return null;
  await esperarPor(() => f.modo === 'codigo');
  return f;
}

// A tab shown and, when the scenario acts on it, loaded (its list there, however long the answer
// takes), then the scenario's wait before it acts.
async function aba(conta, id, espera = 700) {
  await painel(conta, id);
  const tab = await esperarPor(() => conta.tela.sessao?.abas?.[id]);
  if (espera) {
    await esperarPor(() => tab?.estado !== 'carregando');
    await esperar(espera);
  }
  return tab;
}

function contatoDe(tab, id) {
  return tab.lista.find((c) => c.deviceId === id) ?? null;
}

// A controller session with a partner outside the address book, started and ended at once.
async function sessaoSemAgenda(raiz) {
  const registro = {
    sessionId: SESSAO_OFERTA, papel: 'controller', parceiro: { id: PARCEIRO_NOVO, nome: 'Escritório do contador' },
    iniciadaEm: Date.now() - INICIO_HA_S * 1000, conexao: 'relay', codigoVerificacao: '4827',
  };
  raiz.backend.sessao = { ...registro };
  raiz.backend.emitir('sessao', { tipo: 'iniciada', ...registro });
  await esperarPor(() => raiz.telaSessao);
  await esperar(300);
  raiz.backend.encerrar('local', 'user_ended');
  await esperarPor(() => raiz.inicio.ofertaAgenda);
}

async function minha(conta) {
  return aba(conta, 'minha', 0);
}

async function doisFatores(conta, senha, continuar) {
  const tab = await minha(conta);
  const d = tab?.abrirDoisFatores();
  if (!d) return null;
  digitar(d.senha.entrada, senha);
  if (continuar) await d.continuar();
  return d;
}

export async function aplicarCenarioConta(nome, raiz) {
  const conta = await esperarPor(() => contaAtual(), 40);
  if (!conta) return;
  await new Promise((r) => setTimeout(r, 50));
  if (SO_INICIO.has(nome)) return;
  switch (nome) {
    case 'conta-entrar':
      await entrar(conta, { senha: null });
      return;
    case 'conta-entrar-erro':
      await entrar(conta, { senha: 'errada-de-novo', enviar: true });
      return;
    case 'conta-limite':
      await entrar(conta, { email: 'limite@exemplo.com.br', enviar: true });
      return;
    case 'conta-sem-conexao':
      await entrar(conta, { email: 'offline@exemplo.com.br', enviar: true });
      return;
    case 'conta-criar':
      await entrar(conta, { modo: 'criar', email: SEGUNDO_EMAIL, senha: SENHA_FORTE, repetir: SENHA_FORTE });
      return;
    case 'conta-criar-fraca':
      await entrar(conta, { modo: 'criar', email: SEGUNDO_EMAIL, senha: 'abc12345', repetir: 'abc1234', enviar: true });
      return;
    case 'conta-2fa': {
      const f = await segundoPasso(conta);
      digitar(f?.codigo.entrada, '4827');
      return;
    }
    case 'conta-2fa-erro': {
      const f = await segundoPasso(conta);
      digitar(f?.codigo.entrada, '000000');
      return;
    }
    case 'conta-recuperacao': {
      const f = await segundoPasso(conta);
      if (!f) return;
      f.definirModo('recuperacao');
      digitar(f.codigo.entrada, 'K7M2Q9X');
      return;
    }
    case 'conta-2fa-bloqueado': {
      const f = await segundoPasso(conta);
      if (!f) return;
      digitar(f.codigo.entrada, '222222');
      enviarFormulario(f);
      return;
    }
    case 'conta-dispositivos':
    case 'conta-dispositivos-vazio':
    case 'conta-vincular':
      await aba(conta, 'dispositivos', 0);
      return;
    case 'conta-vincular-ok':
    case 'conta-vincular-409': {
      const tab = await aba(conta, 'dispositivos');
      tab?.vincular();
      return;
    }
    case 'conta-desvincular':
    case 'conta-conectar': {
      const tab = await aba(conta, 'dispositivos');
      const linha = tab?.el.querySelector('tr[data-id="615204873"]');
      const botao = nome === 'conta-desvincular'
        ? linha?.querySelector('.disp-desvincular') ?? [...(linha?.querySelectorAll('button') ?? [])].pop()
        : linha?.querySelector('button');
      botao?.click();
      return;
    }
    case 'conta-agenda':
    case 'conta-agenda-sem-fotos':
    case 'conta-agenda-vazia':
    case 'conta-agenda-carregando':
    case 'conta-agenda-erro':
      await aba(conta, 'agenda', 0);
      return;
    case 'conta-agenda-busca':
    case 'conta-agenda-busca-vazia':
    case 'conta-agenda-grupo-busca': {
      const tab = await aba(conta, 'agenda');
      tab?.buscar({ 'conta-agenda-busca': 'loja', 'conta-agenda-busca-vazia': 'farmácia', 'conta-agenda-grupo-busca': 'clinica' }[nome]);
      return;
    }
    case 'conta-agenda-adicionar':
    case 'conta-agenda-adicionar-erro':
    case 'conta-agenda-cheia': {
      const tab = await aba(conta, 'agenda');
      const d = tab?.abrirAdicionar();
      if (!d) return;
      digitar(d.campoId.entrada, String(nome === 'conta-agenda-adicionar-erro' ? CONTATO_EXISTENTE : 406118553));
      digitar(d.campoNome.entrada, 'Recepção da clínica');
      if (nome !== 'conta-agenda-adicionar') await d.enviar();
      return;
    }
    case 'conta-agenda-editar': {
      const tab = await aba(conta, 'agenda');
      const c = tab && contatoDe(tab, CONTATO_EXISTENTE);
      if (c) tab.abrirEditar(c);
      return;
    }
    case 'conta-agenda-excluir':
    case 'conta-agenda-excluir-foto': {
      const tab = await aba(conta, 'agenda');
      const c = tab && contatoDe(tab, nome === 'conta-agenda-excluir' ? CONTATO_EXISTENTE : CONTATO_COM_FOTO);
      if (c) tab.confirmarExcluir(c);
      return;
    }
    case 'conta-agenda-grupo-menu': {
      const tab = await aba(conta, 'agenda');
      tab?.el.querySelector('.agenda-grupo-menu-botao')?.click();
      return;
    }
    case 'conta-agenda-grupo-recolhido': {
      const tab = await aba(conta, 'agenda');
      tab?.el.querySelector('.agenda-grupo-alternar')?.click();
      return;
    }
    case 'conta-agenda-grupo-renomear':
    case 'conta-agenda-grupo-desfazer': {
      const tab = await aba(conta, 'agenda');
      if (nome === 'conta-agenda-grupo-renomear') tab?.renomearGrupo('cliente1');
      else tab?.confirmarDesfazer('cliente1');
      return;
    }
    case 'conta-inicio-sugestoes': {
      await esperar(700);
      const campo = raiz.inicio.campoId;
      campo.focus();
      digitar(campo, 'lo');
      campo.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
      return;
    }
    case 'conta-salvar-agenda':
    case 'conta-salvar-agenda-modal': {
      await esperar(700);
      await sessaoSemAgenda(raiz);
      if (nome === 'conta-salvar-agenda') return;
      await esperar(100);
      const salvar = raiz.inicio.ofertaAgenda?.querySelector('.btn-primary');
      salvar?.click();
      const campo = await esperarPor(() => document.querySelector('.modal-contato .entrada:not(.entrada-id)'));
      digitar(campo, 'Escritório do contador');
      return;
    }
    case 'conta-historico':
    case 'conta-historico-vazio':
      await aba(conta, 'historico', 0);
      return;
    case 'conta-historico-filtro': {
      const tab = await aba(conta, 'historico', 800);
      await tab?.filtrar(CONTATO_EXISTENTE);
      return;
    }
    case 'conta-historico-p3': {
      const tab = await aba(conta, 'historico', 800);
      await tab?.mudarPagina(3);
      return;
    }
    case 'conta-minha':
    case 'conta-minha-2fa':
    case 'conta-perfil':
    case 'conta-perfil-foto':
    case 'conta-perfil-sem-nome':
    case 'conta-cabecalho-foto':
      await minha(conta);
      return;
    case 'conta-minha-senha': {
      const tab = await minha(conta);
      if (!tab) return;
      digitar(tab.senha.atual.entrada, SENHA_VALIDA);
      digitar(tab.senha.nova.entrada, SENHA_FORTE);
      digitar(tab.senha.repetir.entrada, SENHA_FORTE);
      tab.senha.form.closest('.cartao')?.scrollIntoView({ block: 'center' });
      return;
    }
    case 'conta-minha-senha-erro': {
      const tab = await minha(conta);
      if (!tab) return;
      digitar(tab.senha.atual.entrada, 'errada-antiga');
      digitar(tab.senha.nova.entrada, 'curta');
      digitar(tab.senha.repetir.entrada, 'curtas');
      tab.senha.form.closest('.cartao')?.scrollIntoView({ block: 'center' });
      await tab.senha.enviar();
      return;
    }
    case 'conta-sair-todas': {
      const tab = await minha(conta);
      tab?.confirmarSairTodas();
      return;
    }
    case 'conta-perfil-recorte':
    case 'conta-perfil-enviada': {
      const tab = await minha(conta);
      if (!tab) return;
      const recorte = tab.perfil.abrirRecorte(desenharRetrato(960, 640, 2));
      recorte.ajustar(1.5, 30, -10);
      if (nome === 'conta-perfil-enviada') await recorte.confirmar();
      return;
    }
    case 'conta-perfil-erro': {
      const tab = await minha(conta);
      await tab?.perfil.abrirArquivo(new File([new Uint8Array([71, 73, 70, 56, 57, 97])], 'animacao.gif', { type: 'image/gif' }));
      return;
    }
    case 'conta-2fa-senha':
      await doisFatores(conta, SENHA_VALIDA, false);
      return;
    case 'conta-2fa-senha-erro':
      await doisFatores(conta, 'errada-de-novo', true);
      return;
    case 'conta-2fa-qr':
    case 'conta-2fa-codigos': {
      const d = await doisFatores(conta, SENHA_VALIDA, true);
      if (!d) return;
      await esperar(800);
      if (nome === 'conta-2fa-qr') {
        digitar(d.codigo.entrada, '48');
        return;
      }
      digitar(d.codigo.entrada, '482731');
      await d.ativar();
      return;
    }
    default:
  }
}
